-- delay_line: delays a bit by g_delay cycles, on shiftreg.
library ieee;
use ieee.std_logic_1164.all;
use work.cores_pkg.all;

entity delay_line is
  generic (g_delay : positive := 4);
  port (clk_i, d_i : in std_logic;
        q_o : out std_logic);
end entity;

architecture rtl of delay_line is
begin
  u_sr : shiftreg
    generic map (g_len => g_delay)
    port map (clk_i => clk_i, en_i => '1', d_i => d_i, q_o => q_o, taps_o => open);
end architecture;
