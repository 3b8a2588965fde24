-- clk_div: a one-cycle tick every g_div cycles.
library ieee;
use ieee.std_logic_1164.all;

entity clk_div is
  generic (g_div : positive := 4);
  port (clk_i, rst_n_i : in std_logic;
        tick_o : out std_logic);
end entity;

architecture rtl of clk_div is
  signal n : natural range 0 to g_div - 1 := 0;
begin
  process (clk_i)
  begin
    if rising_edge(clk_i) then
      if rst_n_i = '0' or n = g_div - 1 then
        n <= 0;
      else
        n <= n + 1;
      end if;
    end if;
  end process;
  tick_o <= '1' when n = g_div - 1 else '0';
end architecture;
