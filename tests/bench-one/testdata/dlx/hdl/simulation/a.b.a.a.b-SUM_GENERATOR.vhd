-- Carry-select sum generator of the Pentium 4 adder.
library ieee;
use ieee.std_logic_1164.all;
use ieee.numeric_std.all;

entity SUM_GENERATOR is
  generic (NBIT_PER_BLOCK : integer := 4; NBLOCKS : integer := 8);
  port (A, B : in std_logic_vector(NBIT_PER_BLOCK * NBLOCKS - 1 downto 0);
        Ci : in std_logic_vector(NBLOCKS - 1 downto 0);
        S : out std_logic_vector(NBIT_PER_BLOCK * NBLOCKS - 1 downto 0));
end entity SUM_GENERATOR;

architecture STRUCTURAL of SUM_GENERATOR is
begin
  blocks : for i in 0 to NBLOCKS - 1 generate
    signal with0, with1 : unsigned(NBIT_PER_BLOCK - 1 downto 0);
  begin
    with0 <= unsigned(A((i + 1) * NBIT_PER_BLOCK - 1 downto i * NBIT_PER_BLOCK))
             + unsigned(B((i + 1) * NBIT_PER_BLOCK - 1 downto i * NBIT_PER_BLOCK));
    with1 <= with0 + 1;
    S((i + 1) * NBIT_PER_BLOCK - 1 downto i * NBIT_PER_BLOCK) <=
      std_logic_vector(with1) when Ci(i) = '1' else std_logic_vector(with0);
  end generate;
end architecture STRUCTURAL;
