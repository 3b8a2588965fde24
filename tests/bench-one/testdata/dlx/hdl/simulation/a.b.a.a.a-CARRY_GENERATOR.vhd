-- Sparse tree carry generator of the Pentium 4 adder: one carry every
-- NBIT_PER_BLOCK bits (written behaviourally for simulation).
library ieee;
use ieee.std_logic_1164.all;
use ieee.numeric_std.all;

entity CARRY_GENERATOR is
  generic (NBIT : integer := 32; NBIT_PER_BLOCK : integer := 4);
  port (A, B : in std_logic_vector(NBIT - 1 downto 0);
        Cin : in std_logic;
        Co : out std_logic_vector(NBIT / NBIT_PER_BLOCK - 1 downto 0));
end entity CARRY_GENERATOR;

architecture BEHAVIORAL of CARRY_GENERATOR is
begin
  process (A, B, Cin)
    variable partial : unsigned(NBIT downto 0);
    variable cin_v : unsigned(0 downto 0);
  begin
    for i in 0 to NBIT / NBIT_PER_BLOCK - 1 loop
      cin_v(0) := Cin;
      partial := (others => '0');
      partial((i + 1) * NBIT_PER_BLOCK downto 0) :=
        resize(unsigned(A((i + 1) * NBIT_PER_BLOCK - 1 downto 0)), (i + 1) * NBIT_PER_BLOCK + 1)
        + unsigned(B((i + 1) * NBIT_PER_BLOCK - 1 downto 0)) + cin_v;
      Co(i) <= partial((i + 1) * NBIT_PER_BLOCK);
    end loop;
  end process;
end architecture BEHAVIORAL;
