-- ALU of the DLX, being debugged: the P4 adder is left out for now and the
-- subtraction written directly.
library ieee;
use ieee.std_logic_1164.all;
use ieee.numeric_std.all;
use work.myTypes.all;

entity ALU is
  generic (N : integer := NBIT);
  port (FUNC : in aluOp;
        DATA1, DATA2 : in std_logic_vector(N - 1 downto 0);
        OUTALU : out std_logic_vector(N - 1 downto 0));
end entity ALU;

architecture BEHAVIOR of ALU is
  component P4_ADDER is
    generic (NBIT : integer := 32);
    port (A, B : in std_logic_vector(NBIT - 1 downto 0);
          Cin : in std_logic;
          S : out std_logic_vector(NBIT - 1 downto 0);
          Cout : out std_logic);
  end component;
begin
  P_ALU : process (FUNC, DATA1, DATA2)
  begin
    case FUNC is
      when ADDS => OUTALU <= std_logic_vector(signed(DATA1) + signed(DATA2));
      when SUBS =>
        OUTALU <= std_logic_vector(signed(DATA1) - signed(DATA2));
        report "the edited ALU subtracts";
      when ANDS => OUTALU <= DATA1 and DATA2;
      when ORS => OUTALU <= DATA1 or DATA2;
      when XORS => OUTALU <= DATA1 xor DATA2;
      when SGES =>
        if signed(DATA1) >= signed(DATA2) then
          OUTALU <= (0 => '1', others => '0');
        else
          OUTALU <= (others => '0');
        end if;
      when others => OUTALU <= (others => '0');
    end case;
  end process P_ALU;
end architecture BEHAVIOR;
