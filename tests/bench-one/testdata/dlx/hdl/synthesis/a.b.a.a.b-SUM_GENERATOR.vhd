-- Carry-select sum generator.
library ieee;
use ieee.std_logic_1164.all;
use ieee.numeric_std.all;
use work.constants.all;

entity SUM_GENERATOR is
  port (A, B : in std_logic_vector(NBIT_PER_BLOCK * NBLOCKS - 1 downto 0);
        Carries : in std_logic_vector(NBLOCKS - 1 downto 0);
        Sum : out std_logic_vector(NBIT_PER_BLOCK * NBLOCKS - 1 downto 0));
end entity SUM_GENERATOR;

architecture CSA of SUM_GENERATOR is
begin
  blocks : for i in 0 to NBLOCKS - 1 generate
    Sum((i + 1) * NBIT_PER_BLOCK - 1 downto i * NBIT_PER_BLOCK) <= std_logic_vector(
      unsigned(A((i + 1) * NBIT_PER_BLOCK - 1 downto i * NBIT_PER_BLOCK))
      + unsigned(B((i + 1) * NBIT_PER_BLOCK - 1 downto i * NBIT_PER_BLOCK))
      + ("" & Carries(i)));
  end generate;
end architecture CSA;
