-- Register file as synthesised: synchronous reads.
library ieee;
use ieee.std_logic_1164.all;
use ieee.numeric_std.all;
use work.myTypes.all;

entity register_file is
  port (CLK, RST, WE : in std_logic;
        RA1, RA2, WA : in std_logic_vector(REG_ADDR - 1 downto 0);
        DIN : in std_logic_vector(NBIT - 1 downto 0);
        DOUT1, DOUT2 : out std_logic_vector(NBIT - 1 downto 0));
end entity register_file;

architecture RTL of register_file is
  type regs_t is array (0 to 2 ** REG_ADDR - 1) of std_logic_vector(NBIT - 1 downto 0);
  signal regs : regs_t;
begin
  process (CLK)
  begin
    if rising_edge(CLK) then
      if RST = '1' then
        regs <= (others => (others => '0'));
      else
        if WE = '1' and unsigned(WA) /= 0 then
          regs(to_integer(unsigned(WA))) <= DIN;
        end if;
        DOUT1 <= regs(to_integer(unsigned(RA1)));
        DOUT2 <= regs(to_integer(unsigned(RA2)));
      end if;
    end if;
  end process;
end architecture RTL;
