-- Pentium 4 adder: sparse tree carry generator and carry-select sum generator.
library ieee;
use ieee.std_logic_1164.all;
use work.constants.all;

entity P4_ADDER is
  generic (NBIT : integer := 32);
  port (A, B : in std_logic_vector(NBIT - 1 downto 0);
        Cin : in std_logic;
        S : out std_logic_vector(NBIT - 1 downto 0);
        Cout : out std_logic);
end entity P4_ADDER;

architecture STRUCTURAL of P4_ADDER is
  component CARRY_GENERATOR is
    generic (NBIT : integer := 32; NBIT_PER_BLOCK : integer := 4);
    port (A, B : in std_logic_vector(NBIT - 1 downto 0);
          Cin : in std_logic;
          Co : out std_logic_vector(NBIT / NBIT_PER_BLOCK - 1 downto 0));
  end component;

  component SUM_GENERATOR is
    generic (NBIT_PER_BLOCK : integer := 4; NBLOCKS : integer := 8);
    port (A, B : in std_logic_vector(NBIT_PER_BLOCK * NBLOCKS - 1 downto 0);
          Ci : in std_logic_vector(NBLOCKS - 1 downto 0);
          S : out std_logic_vector(NBIT_PER_BLOCK * NBLOCKS - 1 downto 0));
  end component;

  constant NBLOCKS : integer := NBIT / NBIT_PER_BLOCK;
  signal carries : std_logic_vector(NBLOCKS - 1 downto 0);
  signal carries_in : std_logic_vector(NBLOCKS - 1 downto 0);
begin
  CG : CARRY_GENERATOR
    generic map (NBIT => NBIT, NBIT_PER_BLOCK => NBIT_PER_BLOCK)
    port map (A => A, B => B, Cin => Cin, Co => carries);

  carries_in <= carries(NBLOCKS - 2 downto 0) & Cin;

  SG : SUM_GENERATOR
    generic map (NBIT_PER_BLOCK => NBIT_PER_BLOCK, NBLOCKS => NBLOCKS)
    port map (A => A, B => B, Ci => carries_in, S => S);

  Cout <= carries(NBLOCKS - 1);
end architecture STRUCTURAL;
