-- gray_dec: Gray code to binary.
library ieee;
use ieee.std_logic_1164.all;
use work.cores_pkg.all;

entity gray_dec is
  generic (g_width : positive := 8);
  port (gray_i : in std_logic_vector(g_width - 1 downto 0);
        bin_o : out std_logic_vector(g_width - 1 downto 0));
end entity;

architecture rtl of gray_dec is
begin
  bin_o <= gray2bin(gray_i);
end architecture;
