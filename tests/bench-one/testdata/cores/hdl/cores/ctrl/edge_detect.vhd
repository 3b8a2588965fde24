-- edge_detect: one-cycle pulses on the edges of a synchronous input.
library ieee;
use ieee.std_logic_1164.all;

entity edge_detect is
  port (clk_i, rst_n_i, d_i : in std_logic;
        rise_o, fall_o : out std_logic);
end entity;

architecture rtl of edge_detect is
  signal last : std_logic := '0';
begin
  process (clk_i)
  begin
    if rising_edge(clk_i) then
      if rst_n_i = '0' then
        last <= '0';
      else
        last <= d_i;
      end if;
    end if;
  end process;
  rise_o <= d_i and not last;
  fall_o <= last and not d_i;
end architecture;
