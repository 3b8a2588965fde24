-- fifo_sync through the components package; it binds dpram the same way.
library ieee;
use ieee.std_logic_1164.all;
use ieee.numeric_std.all;
use work.cores_pkg.all;

entity fifo_tb is
end entity;

architecture sim of fifo_tb is
  signal clk, rst_n, we, rd, empty, full : std_logic := '0';
  signal d, q : std_logic_vector(7 downto 0) := (others => '0');

  procedure tick(signal c : out std_logic) is
  begin
    c <= '0'; wait for 5 ns; c <= '1'; wait for 5 ns;
  end procedure;
begin
  dut : fifo_sync
    generic map (g_width => 8, g_depth => 4)
    port map (clk_i => clk, rst_n_i => rst_n, we_i => we, rd_i => rd, d_i => d, q_o => q,
              empty_o => empty, full_o => full);

  process
    variable got : string(1 to 9);
  begin
    tick(clk);
    rst_n <= '1';
    we <= '1';
    for i in 1 to 3 loop
      d <= std_logic_vector(to_unsigned(11 * i, 8));
      tick(clk);
    end loop;
    we <= '0';
    rd <= '1';
    for i in 1 to 3 loop
      tick(clk);
      assert to_integer(unsigned(q)) = 11 * i report "wrong word" severity failure;
      got(3 * i - 2 to 3 * i) := integer'image(to_integer(unsigned(q))) & " ";
    end loop;
    rd <= '0';
    tick(clk);
    assert empty = '1' report "not empty" severity failure;
    report "fifo gives " & got;
    wait;
  end process;
end architecture;
