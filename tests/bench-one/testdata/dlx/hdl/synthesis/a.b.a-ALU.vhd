-- ALU as synthesised: operands A and B, a zero flag, and the multiplier.
library ieee;
use ieee.std_logic_1164.all;
use ieee.numeric_std.all;
use work.myTypes.all;

entity ALU is
  port (OP : in aluOp;
        A, B : in std_logic_vector(NBIT - 1 downto 0);
        Y : out std_logic_vector(NBIT - 1 downto 0);
        Z : out std_logic);
end entity ALU;

architecture RTL of ALU is
  component P4_ADDER is
    port (A, B : in std_logic_vector(31 downto 0);
          Ci : in std_logic;
          S : out std_logic_vector(31 downto 0);
          Co : out std_logic);
  end component;

  signal b_in, sum, result : std_logic_vector(NBIT - 1 downto 0);
  signal sub : std_logic;
begin
  sub <= '1' when OP = OP_SUB else '0';
  b_in <= not B when sub = '1' else B;
  ADD : P4_ADDER port map (A => A, B => b_in, Ci => sub, S => sum, Co => open);

  with OP select result <=
    sum when OP_ADD | OP_SUB,
    A and B when OP_AND,
    A or B when OP_OR,
    A xor B when OP_XOR,
    std_logic_vector(resize(unsigned(A(15 downto 0)) * unsigned(B(15 downto 0)), NBIT))
      when OP_MUL,
    (others => '0') when others;
  Y <= result;
  Z <= '1' when unsigned(result) = 0 else '0';
end architecture RTL;
