-- wb_timer bound by its entity; it binds counter through the components
-- package.
library ieee;
use ieee.std_logic_1164.all;
use ieee.numeric_std.all;
use work.wb_pkg.all;

entity timer_tb is
end entity;

architecture sim of timer_tb is
  signal clk, rst_n, irq : std_logic := '0';
  signal master : t_wb_master_out := c_wb_idle;
  signal slave : t_wb_slave_out;
begin
  dut : entity work.wb_timer
    port map (clk_i => clk, rst_n_i => rst_n, slave_i => master, slave_o => slave,
              irq_o => irq);

  process
    variable cycles : natural := 0;
  begin
    master <= (cyc => '1', stb => '1', adr => x"00000000", sel => "1111", we => '1',
               dat => x"00000007");
    clk <= '0'; wait for 5 ns; clk <= '1'; wait for 5 ns;
    master <= c_wb_idle;
    rst_n <= '1';
    while irq = '0' and cycles < 100 loop
      clk <= '0'; wait for 5 ns; clk <= '1'; wait for 5 ns;
      cycles := cycles + 1;
    end loop;
    assert irq = '1' report "no interrupt" severity failure;
    report "irq after " & integer'image(cycles) & " cycles";
    wait;
  end process;
end architecture;
