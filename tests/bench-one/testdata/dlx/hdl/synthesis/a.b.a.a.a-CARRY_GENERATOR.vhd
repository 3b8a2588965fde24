-- Sparse tree carry generator: generate and propagate network, one carry
-- every four bits.
library ieee;
use ieee.std_logic_1164.all;
use work.constants.all;

entity CARRY_GENERATOR is
  generic (NBIT : integer := 32);
  port (A, B : in std_logic_vector(NBIT - 1 downto 0);
        Ci : in std_logic;
        Cout : out std_logic_vector(NBIT / NBIT_PER_BLOCK downto 0));
end entity CARRY_GENERATOR;

architecture PG_NETWORK of CARRY_GENERATOR is
  signal c : std_logic_vector(NBIT downto 0);
begin
  c(0) <= Ci;
  chain : for i in 0 to NBIT - 1 generate
    c(i + 1) <= (A(i) and B(i)) or ((A(i) xor B(i)) and c(i));
  end generate;
  taps : for i in 0 to NBIT / NBIT_PER_BLOCK generate
    Cout(i) <= c(i * NBIT_PER_BLOCK);
  end generate;
end architecture PG_NETWORK;
