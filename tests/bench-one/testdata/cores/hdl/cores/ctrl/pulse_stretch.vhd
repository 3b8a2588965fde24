-- pulse_stretch: holds a pulse high for g_len cycles.
library ieee;
use ieee.std_logic_1164.all;

entity pulse_stretch is
  generic (g_len : positive := 4);
  port (clk_i, rst_n_i, p_i : in std_logic;
        q_o : out std_logic);
end entity;

architecture rtl of pulse_stretch is
  signal left : natural range 0 to g_len := 0;
begin
  process (clk_i)
  begin
    if rising_edge(clk_i) then
      if rst_n_i = '0' then
        left <= 0;
      elsif p_i = '1' then
        left <= g_len;
      elsif left > 0 then
        left <= left - 1;
      end if;
    end if;
  end process;
  q_o <= '1' when left > 0 else '0';
end architecture;
