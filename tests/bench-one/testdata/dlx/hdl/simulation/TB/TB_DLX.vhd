library ieee;
use ieee.std_logic_1164.all;
use work.myTypes.all;

entity TB_DLX is
end entity TB_DLX;

architecture TEST of TB_DLX is
  component DLX is
    port (CLK, RST : in std_logic;
          IR : in std_logic_vector(NBIT - 1 downto 0);
          PC : out std_logic_vector(NBIT - 1 downto 0);
          RESULT : out std_logic_vector(NBIT - 1 downto 0));
  end component;
  signal CLK : std_logic := '0';
  signal RST : std_logic := '1';
  signal IR, PC, RESULT : std_logic_vector(NBIT - 1 downto 0) := (others => '0');
begin
  UUT : DLX port map (CLK => CLK, RST => RST, IR => IR, PC => PC, RESULT => RESULT);
  CLK <= not CLK after 5 ns when now < 200 ns;
  RST <= '0' after 12 ns;
  IR <= X"00221820";  -- add r3, r1, r2
end architecture TEST;
