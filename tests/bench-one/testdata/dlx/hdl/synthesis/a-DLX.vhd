-- The DLX as synthesised.
library ieee;
use ieee.std_logic_1164.all;
use work.myTypes.all;

entity DLX is
  port (CLK, RST : in std_logic;
        IR : in std_logic_vector(NBIT - 1 downto 0);
        PC, Y : out std_logic_vector(NBIT - 1 downto 0);
        ZERO : out std_logic);
end entity DLX;

architecture RTL of DLX is
  component CU_HW is
    port (CLK, RST : in std_logic;
          IR : in std_logic_vector(NBIT - 1 downto 0);
          WE : out std_logic;
          OP : out aluOp);
  end component;

  component DataPath is
    port (CLK, RST, WE : in std_logic;
          OP : in aluOp;
          IR : in std_logic_vector(NBIT - 1 downto 0);
          PC, Y : out std_logic_vector(NBIT - 1 downto 0);
          ZERO : out std_logic);
  end component;

  signal WE : std_logic;
  signal OP : aluOp;
begin
  CU : CU_HW port map (CLK => CLK, RST => RST, IR => IR, WE => WE, OP => OP);
  DP : DataPath port map (CLK => CLK, RST => RST, WE => WE, OP => OP, IR => IR, PC => PC, Y => Y,
                          ZERO => ZERO);
end architecture RTL;
