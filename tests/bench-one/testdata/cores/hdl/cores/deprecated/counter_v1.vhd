-- counter (1.x): counts on std_logic_vector, without enable.
library ieee;
use ieee.std_logic_1164.all;
use ieee.numeric_std_unsigned.all;

entity counter is
  generic (width : integer := 8);
  port (clk, rst : in std_logic;
        q : out std_logic_vector(width - 1 downto 0));
end entity;

architecture behav of counter is
  signal count : std_logic_vector(width - 1 downto 0) := (others => '0');
begin
  process (clk)
  begin
    if rising_edge(clk) then
      if rst = '1' then
        count <= (others => '0');
      else
        count <= count + 1;
      end if;
    end if;
  end process;
  q <= count;
end architecture;
