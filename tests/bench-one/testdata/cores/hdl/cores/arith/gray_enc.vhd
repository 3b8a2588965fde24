-- gray_enc: binary to Gray code.
library ieee;
use ieee.std_logic_1164.all;
use work.cores_pkg.all;

entity gray_enc is
  generic (g_width : positive := 8);
  port (bin_i : in std_logic_vector(g_width - 1 downto 0);
        gray_o : out std_logic_vector(g_width - 1 downto 0));
end entity;

architecture rtl of gray_enc is
begin
  gray_o <= bin2gray(bin_i);
end architecture;
