-- delay_line through the components package; it binds shiftreg the same way.
library ieee;
use ieee.std_logic_1164.all;
use work.cores_pkg.all;

entity delay_tb is
end entity;

architecture sim of delay_tb is
  signal clk, d, q : std_logic := '0';
begin
  dut : delay_line generic map (g_delay => 3) port map (clk_i => clk, d_i => d, q_o => q);

  process
    variable cycles : natural := 0;
  begin
    d <= '1';
    while q /= '1' and cycles < 10 loop
      clk <= '0'; wait for 5 ns; clk <= '1'; wait for 5 ns;
      cycles := cycles + 1;
    end loop;
    report "delayed by " & integer'image(cycles) & " cycles";
    wait;
  end process;
end architecture;
