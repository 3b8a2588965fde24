-- One function of the cores library's package.
library ieee;
use ieee.std_logic_1164.all;
use work.cores_pkg.log2ceil;

entity log2_tb is
end entity;

architecture sim of log2_tb is
begin
  process
  begin
    assert log2ceil(1000) = 10 report "log2ceil(1000) is wrong" severity failure;
    report "log2ceil(1000) = " & integer'image(log2ceil(1000));
    wait;
  end process;
end architecture;
