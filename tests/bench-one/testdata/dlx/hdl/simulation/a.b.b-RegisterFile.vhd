-- Register file of the DLX: two read ports, one write port, R0 reads zero.
library ieee;
use ieee.std_logic_1164.all;
use ieee.numeric_std.all;

entity register_file is
  generic (NBIT : integer := 32; NBIT_ADD : integer := 5);
  port (CLK, RESET, ENABLE : in std_logic;
        RD1, RD2, WR : in std_logic;
        ADD_WR, ADD_RD1, ADD_RD2 : in std_logic_vector(NBIT_ADD - 1 downto 0);
        DATAIN : in std_logic_vector(NBIT - 1 downto 0);
        OUT1, OUT2 : out std_logic_vector(NBIT - 1 downto 0));
end entity register_file;

architecture A of register_file is
  type REG_ARRAY is array (0 to 2 ** NBIT_ADD - 1) of std_logic_vector(NBIT - 1 downto 0);
  signal REGISTERS : REG_ARRAY := (others => (others => '0'));
begin
  process (CLK)
  begin
    if rising_edge(CLK) then
      if RESET = '1' then
        REGISTERS <= (others => (others => '0'));
      elsif ENABLE = '1' and WR = '1' and unsigned(ADD_WR) /= 0 then
        REGISTERS(to_integer(unsigned(ADD_WR))) <= DATAIN;
      end if;
    end if;
  end process;
  OUT1 <= REGISTERS(to_integer(unsigned(ADD_RD1))) when RD1 = '1' else (others => '0');
  OUT2 <= REGISTERS(to_integer(unsigned(ADD_RD2))) when RD2 = '1' else (others => '0');
end architecture A;
