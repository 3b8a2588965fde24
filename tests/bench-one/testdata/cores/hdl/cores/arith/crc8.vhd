-- crc8: CRC-8 (polynomial 0x07) over bytes, one byte a cycle.
library ieee;
use ieee.std_logic_1164.all;

entity crc8 is
  port (clk_i, rst_n_i, en_i : in std_logic;
        d_i : in std_logic_vector(7 downto 0);
        crc_o : out std_logic_vector(7 downto 0));
end entity;

architecture rtl of crc8 is
  signal crc : std_logic_vector(7 downto 0) := (others => '0');
begin
  process (clk_i)
    variable c : std_logic_vector(7 downto 0);
  begin
    if rising_edge(clk_i) then
      if rst_n_i = '0' then
        crc <= (others => '0');
      elsif en_i = '1' then
        c := crc xor d_i;
        for i in 0 to 7 loop
          if c(7) = '1' then
            c := (c(6 downto 0) & '0') xor x"07";
          else
            c := c(6 downto 0) & '0';
          end if;
        end loop;
        crc <= c;
      end if;
    end if;
  end process;
  crc_o <= crc;
end architecture;
