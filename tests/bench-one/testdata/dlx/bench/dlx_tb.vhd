-- The whole processor of the simulation tree with the ALU as edited: five
-- instructions after reset the program counter has advanced by four each.
library ieee;
use ieee.std_logic_1164.all;
use ieee.numeric_std.all;
use work.myTypes.all;

entity dlx_tb is
end entity dlx_tb;

architecture TEST of dlx_tb is
  component DLX is
    port (CLK, RST : in std_logic;
          IR : in std_logic_vector(NBIT - 1 downto 0);
          PC : out std_logic_vector(NBIT - 1 downto 0);
          RESULT : out std_logic_vector(NBIT - 1 downto 0));
  end component;

  signal CLK, RST : std_logic := '0';
  signal IR : std_logic_vector(NBIT - 1 downto 0) := X"00221822";  -- sub r3, r1, r2
  signal PC, RESULT : std_logic_vector(NBIT - 1 downto 0);
begin
  UUT : DLX port map (CLK => CLK, RST => RST, IR => IR, PC => PC, RESULT => RESULT);

  process
  begin
    RST <= '1';
    CLK <= '0'; wait for 5 ns; CLK <= '1'; wait for 5 ns;
    RST <= '0';
    for i in 1 to 5 loop
      CLK <= '0'; wait for 5 ns; CLK <= '1'; wait for 5 ns;
    end loop;
    assert to_integer(unsigned(PC)) = 20 report "PC did not advance" severity failure;
    report "PC is " & integer'image(to_integer(unsigned(PC))) & " after 5 instructions";
    wait;
  end process;
end architecture TEST;
