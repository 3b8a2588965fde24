-- Pentium 4 adder, as synthesised: fixed at 32 bits.
library ieee;
use ieee.std_logic_1164.all;
use work.constants.all;

entity P4_ADDER is
  port (A, B : in std_logic_vector(NBIT_PER_BLOCK * NBLOCKS - 1 downto 0);
        Ci : in std_logic;
        S : out std_logic_vector(NBIT_PER_BLOCK * NBLOCKS - 1 downto 0);
        Co : out std_logic);
end entity P4_ADDER;

architecture STRUCTURAL of P4_ADDER is
  component CARRY_GENERATOR is
    generic (NBIT : integer := 32);
    port (A, B : in std_logic_vector(NBIT - 1 downto 0);
          Ci : in std_logic;
          Cout : out std_logic_vector(NBIT / NBIT_PER_BLOCK downto 0));
  end component;

  component SUM_GENERATOR is
    port (A, B : in std_logic_vector(NBIT_PER_BLOCK * NBLOCKS - 1 downto 0);
          Carries : in std_logic_vector(NBLOCKS - 1 downto 0);
          Sum : out std_logic_vector(NBIT_PER_BLOCK * NBLOCKS - 1 downto 0));
  end component;

  signal carries : std_logic_vector(NBLOCKS downto 0);
begin
  CG : CARRY_GENERATOR
    generic map (NBIT => NBIT_PER_BLOCK * NBLOCKS)
    port map (A => A, B => B, Ci => Ci, Cout => carries);
  SG : SUM_GENERATOR
    port map (A => A, B => B, Carries => carries(NBLOCKS - 1 downto 0), Sum => S);
  Co <= carries(NBLOCKS);
end architecture STRUCTURAL;
