library ieee;
use ieee.std_logic_1164.all;
use ieee.numeric_std.all;
use work.myTypes.all;

entity TB_ALU is
end entity TB_ALU;

architecture TEST of TB_ALU is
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
    assert to_integer(signed(Y)) = 4 report "SUB failed" severity error;
    wait;
  end process;
end architecture TEST;
