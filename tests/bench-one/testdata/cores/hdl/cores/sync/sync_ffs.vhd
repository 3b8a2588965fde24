-- sync_ffs: a chain of flip-flops bringing an asynchronous input into clk_i's
-- domain, with its edges.
library ieee;
use ieee.std_logic_1164.all;

entity sync_ffs is
  generic (g_stages : positive := 2);
  port (clk_i, rst_n_i, d_i : in std_logic;
        q_o, rising_o, falling_o : out std_logic);
end entity;

architecture rtl of sync_ffs is
  signal chain : std_logic_vector(g_stages downto 0) := (others => '0');
begin
  process (clk_i)
  begin
    if rising_edge(clk_i) then
      if rst_n_i = '0' then
        chain <= (others => '0');
      else
        chain <= chain(g_stages - 1 downto 0) & d_i;
      end if;
    end if;
  end process;
  q_o <= chain(g_stages - 1);
  rising_o <= chain(g_stages - 1) and not chain(g_stages);
  falling_o <= chain(g_stages) and not chain(g_stages - 1);
end architecture;
