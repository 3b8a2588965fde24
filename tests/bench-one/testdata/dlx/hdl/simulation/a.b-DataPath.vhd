-- Datapath of the DLX: register file, ALU and the program counter's adder.
library ieee;
use ieee.std_logic_1164.all;
use work.myTypes.all;

entity DataPath is
  port (CLK, RST : in std_logic;
        RF_WE : in std_logic;
        ALU_OPCODE : in aluOp;
        RS1, RS2, RD : in std_logic_vector(RF_ADDR_BITS - 1 downto 0);
        PC_OUT : out std_logic_vector(NBIT - 1 downto 0);
        ALU_OUT : out std_logic_vector(NBIT - 1 downto 0));
end entity DataPath;

architecture STRUCTURAL of DataPath is
  component register_file is
    generic (NBIT : integer := 32; NBIT_ADD : integer := 5);
    port (CLK, RESET, ENABLE : in std_logic;
          RD1, RD2, WR : in std_logic;
          ADD_WR, ADD_RD1, ADD_RD2 : in std_logic_vector(NBIT_ADD - 1 downto 0);
          DATAIN : in std_logic_vector(NBIT - 1 downto 0);
          OUT1, OUT2 : out std_logic_vector(NBIT - 1 downto 0));
  end component;

  component ALU is
    generic (N : integer := NBIT);
    port (FUNC : in aluOp;
          DATA1, DATA2 : in std_logic_vector(N - 1 downto 0);
          OUTALU : out std_logic_vector(N - 1 downto 0));
  end component;

  component P4_ADDER is
    generic (NBIT : integer := 32);
    port (A, B : in std_logic_vector(NBIT - 1 downto 0);
          Cin : in std_logic;
          S : out std_logic_vector(NBIT - 1 downto 0);
          Cout : out std_logic);
  end component;

  signal A_REG, B_REG, ALU_RES, PC, PC_NEXT : std_logic_vector(NBIT - 1 downto 0) :=
    (others => '0');
begin
  RF : register_file
    generic map (NBIT => NBIT, NBIT_ADD => RF_ADDR_BITS)
    port map (CLK => CLK, RESET => RST, ENABLE => '1', RD1 => '1', RD2 => '1', WR => RF_WE,
              ADD_WR => RD, ADD_RD1 => RS1, ADD_RD2 => RS2, DATAIN => ALU_RES,
              OUT1 => A_REG, OUT2 => B_REG);

  EXE : ALU
    generic map (N => NBIT)
    port map (FUNC => ALU_OPCODE, DATA1 => A_REG, DATA2 => B_REG, OUTALU => ALU_RES);

  PC_INC : P4_ADDER
    generic map (NBIT => NBIT)
    port map (A => PC, B => X"00000004", Cin => '0', S => PC_NEXT, Cout => open);

  process (CLK)
  begin
    if rising_edge(CLK) then
      if RST = '1' then
        PC <= (others => '0');
      else
        PC <= PC_NEXT;
      end if;
    end if;
  end process;

  PC_OUT <= PC;
  ALU_OUT <= ALU_RES;
end architecture STRUCTURAL;
