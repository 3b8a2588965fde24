-- The DLX: control unit and datapath.
library ieee;
use ieee.std_logic_1164.all;
use work.myTypes.all;

entity DLX is
  port (CLK, RST : in std_logic;
        IR : in std_logic_vector(NBIT - 1 downto 0);
        PC : out std_logic_vector(NBIT - 1 downto 0);
        RESULT : out std_logic_vector(NBIT - 1 downto 0));
end entity DLX;

architecture DLX_RTL of DLX is
  component CU_HW is
    port (CLK, RST : in std_logic;
          IR_IN : in std_logic_vector(NBIT - 1 downto 0);
          RF_WE : out std_logic;
          ALU_OPCODE : out aluOp);
  end component;

  component DataPath is
    port (CLK, RST : in std_logic;
          RF_WE : in std_logic;
          ALU_OPCODE : in aluOp;
          RS1, RS2, RD : in std_logic_vector(RF_ADDR_BITS - 1 downto 0);
          PC_OUT : out std_logic_vector(NBIT - 1 downto 0);
          ALU_OUT : out std_logic_vector(NBIT - 1 downto 0));
  end component;

  signal RF_WE : std_logic;
  signal OPCODE : aluOp;
begin
  CU_I : CU_HW port map (CLK => CLK, RST => RST, IR_IN => IR, RF_WE => RF_WE,
                         ALU_OPCODE => OPCODE);
  DP_I : DataPath
    port map (CLK => CLK, RST => RST, RF_WE => RF_WE, ALU_OPCODE => OPCODE,
              RS1 => IR(25 downto 21), RS2 => IR(20 downto 16), RD => IR(15 downto 11),
              PC_OUT => PC, ALU_OUT => RESULT);
end architecture DLX_RTL;
