-- counter bound by its entity.
library ieee;
use ieee.std_logic_1164.all;
use ieee.numeric_std.all;

entity counter_tb is
end entity;

architecture sim of counter_tb is
  signal clk, rst_n, en : std_logic := '0';
  signal count : unsigned(3 downto 0);
begin
  dut : entity work.counter
    generic map (g_width => 4)
    port map (clk_i => clk, rst_n_i => rst_n, en_i => en, count_o => count);

  process
  begin
    rst_n <= '0';
    clk <= '0'; wait for 5 ns; clk <= '1'; wait for 5 ns;
    rst_n <= '1';
    en <= '1';
    for i in 1 to 5 loop
      clk <= '0'; wait for 5 ns; clk <= '1'; wait for 5 ns;
    end loop;
    assert count = 5 report "count is wrong" severity failure;
    report "count is " & integer'image(to_integer(count));
    wait;
  end process;
end architecture;
