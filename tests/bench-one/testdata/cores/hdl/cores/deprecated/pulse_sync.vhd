-- pulse_sync (1.x): the old interface, kept for designs not yet moved to the
-- two-reset one in sync/.
library ieee;
use ieee.std_logic_1164.all;

entity pulse_sync is
  port (clk_a, clk_b, rst_n : in std_logic;
        pulse_a : in std_logic;
        pulse_b : out std_logic);
end entity;

architecture rtl of pulse_sync is
  signal toggle : std_logic := '0';
  signal sync : std_logic_vector(2 downto 0) := (others => '0');
begin
  process (clk_a)
  begin
    if rising_edge(clk_a) and pulse_a = '1' then
      toggle <= not toggle;
    end if;
  end process;
  process (clk_b)
  begin
    if rising_edge(clk_b) then
      sync <= sync(1 downto 0) & toggle;
    end if;
  end process;
  pulse_b <= sync(2) xor sync(1);
end architecture;
