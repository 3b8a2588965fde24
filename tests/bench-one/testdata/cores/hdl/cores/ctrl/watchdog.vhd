-- watchdog: bites when not kicked for g_timeout cycles.
library ieee;
use ieee.std_logic_1164.all;

entity watchdog is
  generic (g_timeout : positive := 16);
  port (clk_i, rst_n_i, kick_i : in std_logic;
        bite_o : out std_logic);
end entity;

architecture rtl of watchdog is
  signal left : natural range 0 to g_timeout := g_timeout;
begin
  process (clk_i)
  begin
    if rising_edge(clk_i) then
      if rst_n_i = '0' or kick_i = '1' then
        left <= g_timeout;
      elsif left > 0 then
        left <= left - 1;
      end if;
    end if;
  end process;
  bite_o <= '1' when left = 0 else '0';
end architecture;
