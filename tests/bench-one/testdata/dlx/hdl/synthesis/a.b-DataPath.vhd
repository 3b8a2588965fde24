-- Datapath as synthesised.
library ieee;
use ieee.std_logic_1164.all;
use work.myTypes.all;

entity DataPath is
  port (CLK, RST, WE : in std_logic;
        OP : in aluOp;
        IR : in std_logic_vector(NBIT - 1 downto 0);
        PC, Y : out std_logic_vector(NBIT - 1 downto 0);
        ZERO : out std_logic);
end entity DataPath;

architecture RTL of DataPath is
  component register_file is
    port (CLK, RST, WE : in std_logic;
          RA1, RA2, WA : in std_logic_vector(REG_ADDR - 1 downto 0);
          DIN : in std_logic_vector(NBIT - 1 downto 0);
          DOUT1, DOUT2 : out std_logic_vector(NBIT - 1 downto 0));
  end component;

  component ALU is
    port (OP : in aluOp;
          A, B : in std_logic_vector(NBIT - 1 downto 0);
          Y : out std_logic_vector(NBIT - 1 downto 0);
          Z : out std_logic);
  end component;

  component P4_ADDER is
    port (A, B : in std_logic_vector(31 downto 0);
          Ci : in std_logic;
          S : out std_logic_vector(31 downto 0);
          Co : out std_logic);
  end component;

  signal a_reg, b_reg, result, pc_reg, pc_next : std_logic_vector(NBIT - 1 downto 0);
begin
  RF : register_file
    port map (CLK => CLK, RST => RST, WE => WE, RA1 => IR(25 downto 21), RA2 => IR(20 downto 16),
              WA => IR(15 downto 11), DIN => result, DOUT1 => a_reg, DOUT2 => b_reg);
  EXE : ALU port map (OP => OP, A => a_reg, B => b_reg, Y => result, Z => ZERO);
  NPC : P4_ADDER port map (A => pc_reg, B => X"00000004", Ci => '0', S => pc_next, Co => open);

  process (CLK)
  begin
    if rising_edge(CLK) then
      if RST = '1' then
        pc_reg <= (others => '0');
      else
        pc_reg <= pc_next;
      end if;
    end if;
  end process;
  PC <= pc_reg;
  Y <= result;
end architecture RTL;
