-- shiftreg: a shift register with its taps.
library ieee;
use ieee.std_logic_1164.all;

entity shiftreg is
  generic (g_len : positive := 4);
  port (clk_i, en_i, d_i : in std_logic;
        q_o : out std_logic;
        taps_o : out std_logic_vector(g_len - 1 downto 0));
end entity;

architecture rtl of shiftreg is
  signal sr : std_logic_vector(g_len - 1 downto 0) := (others => '0');
begin
  process (clk_i)
  begin
    if rising_edge(clk_i) and en_i = '1' then
      sr <= sr(g_len - 2 downto 0) & d_i;
    end if;
  end process;
  q_o <= sr(g_len - 1);
  taps_o <= sr;
end architecture;
