-- ALU of the DLX: additions and subtractions on the P4 adder, the rest
-- behavioural.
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

  signal operand2, sum : std_logic_vector(N - 1 downto 0);
  signal carry_in : std_logic;
begin
  operand2 <= not DATA2 when FUNC = SUBS else DATA2;
  carry_in <= '1' when FUNC = SUBS else '0';

  ADDER : P4_ADDER
    generic map (NBIT => N)
    port map (A => DATA1, B => operand2, Cin => carry_in, S => sum, Cout => open);

  P_ALU : process (FUNC, DATA1, DATA2, sum)
  begin
    case FUNC is
      when ADDS | SUBS => OUTALU <= sum;
      when ANDS => OUTALU <= DATA1 and DATA2;
      when ORS => OUTALU <= DATA1 or DATA2;
      when XORS => OUTALU <= DATA1 xor DATA2;
      when SLLS => OUTALU <= std_logic_vector(shift_left(unsigned(DATA1),
                                                         to_integer(unsigned(DATA2(4 downto 0)))));
      when SRLS => OUTALU <= std_logic_vector(shift_right(unsigned(DATA1),
                                                          to_integer(unsigned(DATA2(4 downto 0)))));
      when SGES =>
        if signed(DATA1) >= signed(DATA2) then
          OUTALU <= (0 => '1', others => '0');
        else
          OUTALU <= (others => '0');
        end if;
      when SLES =>
        if signed(DATA1) <= signed(DATA2) then
          OUTALU <= (0 => '1', others => '0');
        else
          OUTALU <= (others => '0');
        end if;
      when SNES =>
        if DATA1 /= DATA2 then
          OUTALU <= (0 => '1', others => '0');
        else
          OUTALU <= (others => '0');
        end if;
      when others => OUTALU <= (others => '0');
    end case;
  end process P_ALU;
end architecture BEHAVIOR;
