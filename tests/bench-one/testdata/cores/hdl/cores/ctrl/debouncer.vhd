-- debouncer: follows an asynchronous input once it has been stable for
-- g_cycles cycles.
library ieee;
use ieee.std_logic_1164.all;
use work.cores_pkg.all;

entity debouncer is
  generic (g_cycles : positive := 4);
  port (clk_i, rst_n_i, d_i : in std_logic;
        q_o : out std_logic);
end entity;

architecture rtl of debouncer is
  signal synced, stable : std_logic := '0';
  signal same : natural range 0 to g_cycles := 0;
begin
  u_sync : sync_ffs
    port map (clk_i => clk_i, rst_n_i => rst_n_i, d_i => d_i, q_o => synced,
              rising_o => open, falling_o => open);

  process (clk_i)
  begin
    if rising_edge(clk_i) then
      if rst_n_i = '0' then
        same <= 0;
        stable <= '0';
      elsif synced = stable then
        same <= 0;
      elsif same = g_cycles - 1 then
        stable <= synced;
        same <= 0;
      else
        same <= same + 1;
      end if;
    end if;
  end process;
  q_o <= stable;
end architecture;
