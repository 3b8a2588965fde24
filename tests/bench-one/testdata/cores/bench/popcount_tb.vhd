-- popcount bound by its entity.
library ieee;
use ieee.std_logic_1164.all;
use ieee.numeric_std.all;

entity popcount_tb is
end entity;

architecture sim of popcount_tb is
  signal d : std_logic_vector(7 downto 0);
  signal count : unsigned(3 downto 0);
begin
  dut : entity work.popcount generic map (g_width => 8) port map (d_i => d, count_o => count);

  process
  begin
    d <= "10110111";
    wait for 1 ns;
    report "ones in 10110111: " & integer'image(to_integer(count));
    wait;
  end process;
end architecture;
