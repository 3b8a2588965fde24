-- counter: a free-running counter with enable.
library ieee;
use ieee.std_logic_1164.all;
use ieee.numeric_std.all;

entity counter is
  generic (g_width : positive := 8);
  port (clk_i, rst_n_i, en_i : in std_logic;
        count_o : out unsigned(g_width - 1 downto 0));
end entity;

architecture rtl of counter is
  signal count : unsigned(g_width - 1 downto 0) := (others => '0');
begin
  process (clk_i)
  begin
    if rising_edge(clk_i) then
      if rst_n_i = '0' then
        count <= (others => '0');
      elsif en_i = '1' then
        count <= count + 1;
      end if;
    end if;
  end process;
  count_o <= count;
end architecture;
