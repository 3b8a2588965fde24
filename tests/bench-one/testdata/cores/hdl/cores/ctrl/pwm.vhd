-- pwm: a pulse-width modulator.
library ieee;
use ieee.std_logic_1164.all;
use ieee.numeric_std.all;

entity pwm is
  generic (g_width : positive := 8);
  port (clk_i, rst_n_i : in std_logic;
        duty_i : in unsigned(g_width - 1 downto 0);
        pwm_o : out std_logic);
end entity;

architecture rtl of pwm is
  signal phase : unsigned(g_width - 1 downto 0) := (others => '0');
begin
  process (clk_i)
  begin
    if rising_edge(clk_i) then
      if rst_n_i = '0' then
        phase <= (others => '0');
      else
        phase <= phase + 1;
      end if;
    end if;
  end process;
  pwm_o <= '1' when phase < duty_i else '0';
end architecture;
