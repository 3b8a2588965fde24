-- gray_enc and gray_dec through the components package.
library ieee;
use ieee.std_logic_1164.all;
use ieee.numeric_std.all;
use work.cores_pkg.all;

entity gray_tb is
end entity;

architecture sim of gray_tb is
  signal bin, gray, back : std_logic_vector(7 downto 0);
begin
  enc : gray_enc port map (bin_i => bin, gray_o => gray);
  dec : gray_dec port map (gray_i => gray, bin_o => back);

  process
  begin
    bin <= std_logic_vector(to_unsigned(10, 8));
    wait for 1 ns;
    assert back = bin report "not back" severity failure;
    report "gray of 10 is " & integer'image(to_integer(unsigned(gray))) & ", back "
      & integer'image(to_integer(unsigned(back)));
    wait;
  end process;
end architecture;
