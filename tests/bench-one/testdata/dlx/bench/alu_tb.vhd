-- The ALU as edited, through a component as the rest of the processor binds it.
library ieee;
use ieee.std_logic_1164.all;
use ieee.numeric_std.all;
use work.myTypes.all;

entity alu_tb is
end entity alu_tb;

architecture TEST of alu_tb is
  component ALU is
    generic (N : integer := NBIT);
    port (FUNC : in aluOp;
          DATA1, DATA2 : in std_logic_vector(N - 1 downto 0);
          OUTALU : out std_logic_vector(N - 1 downto 0));
  end component;

  signal F : aluOp := NOP;
  signal D1, D2, Y : std_logic_vector(NBIT - 1 downto 0) := (others => '0');
begin
  UUT : ALU port map (FUNC => F, DATA1 => D1, DATA2 => D2, OUTALU => Y);

  process
  begin
    D1 <= std_logic_vector(to_signed(7, NBIT));
    D2 <= std_logic_vector(to_signed(3, NBIT));
    F <= SUBS;
    wait for 10 ns;
    assert to_integer(signed(Y)) = 4 report "SUB failed" severity failure;
    report "7 - 3 = " & integer'image(to_integer(signed(Y)));
    F <= SGES;
    wait for 10 ns;
    assert to_integer(signed(Y)) = 1 report "SGE failed" severity failure;
    wait;
  end process;
end architecture TEST;
