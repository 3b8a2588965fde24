-- lfsr: a Galois linear-feedback shift register.
library ieee;
use ieee.std_logic_1164.all;

entity lfsr is
  generic (g_width : positive := 8; g_taps : std_logic_vector := x"B8");
  port (clk_i, rst_n_i, en_i : in std_logic;
        q_o : out std_logic_vector(g_width - 1 downto 0));
end entity;

architecture rtl of lfsr is
  signal state : std_logic_vector(g_width - 1 downto 0) := (0 => '1', others => '0');
begin
  process (clk_i)
  begin
    if rising_edge(clk_i) then
      if rst_n_i = '0' then
        state <= (0 => '1', others => '0');
      elsif en_i = '1' then
        if state(0) = '1' then
          state <= ('0' & state(g_width - 1 downto 1)) xor g_taps;
        else
          state <= '0' & state(g_width - 1 downto 1);
        end if;
      end if;
    end if;
  end process;
  q_o <= state;
end architecture;
