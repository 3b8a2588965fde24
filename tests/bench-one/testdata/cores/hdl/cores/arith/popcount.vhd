-- popcount: the number of ones in a vector.
library ieee;
use ieee.std_logic_1164.all;
use ieee.numeric_std.all;
use work.cores_pkg.all;

entity popcount is
  generic (g_width : positive := 8);
  port (d_i : in std_logic_vector(g_width - 1 downto 0);
        count_o : out unsigned(log2ceil(g_width + 1) - 1 downto 0));
end entity;

architecture rtl of popcount is
begin
  count_o <= to_unsigned(count_ones(d_i), count_o'length);
end architecture;
