-- wb_gpio through the bus package's component.
library ieee;
use ieee.std_logic_1164.all;
use ieee.numeric_std.all;
use work.wb_pkg.all;

entity gpio_tb is
end entity;

architecture sim of gpio_tb is
  signal clk, rst_n : std_logic := '0';
  signal master : t_wb_master_out := c_wb_idle;
  signal slave : t_wb_slave_out;
  signal pins_out, pins_in : std_logic_vector(7 downto 0) := (others => '0');

  procedure tick(signal c : out std_logic) is
  begin
    c <= '0'; wait for 5 ns; c <= '1'; wait for 5 ns;
  end procedure;
begin
  dut : wb_gpio
    generic map (g_num_pins => 8)
    port map (clk_i => clk, rst_n_i => rst_n, slave_i => master, slave_o => slave,
              gpio_o => pins_out, gpio_i => pins_in);

  process
  begin
    tick(clk);
    rst_n <= '1';
    master <= (cyc => '1', stb => '1', adr => x"00000000", sel => "1111", we => '1',
               dat => x"000000A5");
    tick(clk);
    master <= c_wb_idle;
    tick(clk);
    assert slave.ack = '0' report "ack held" severity failure;
    report "gpio out " & integer'image(to_integer(unsigned(pins_out)));
    wait;
  end process;
end architecture;
