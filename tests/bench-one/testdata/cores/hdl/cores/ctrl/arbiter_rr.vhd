-- arbiter_rr: a round-robin arbiter; a grant is held while its request is.
library ieee;
use ieee.std_logic_1164.all;

entity arbiter_rr is
  generic (g_n : positive := 4);
  port (clk_i, rst_n_i : in std_logic;
        req_i : in std_logic_vector(g_n - 1 downto 0);
        gnt_o : out std_logic_vector(g_n - 1 downto 0));
end entity;

architecture rtl of arbiter_rr is
  signal gnt : std_logic_vector(g_n - 1 downto 0) := (others => '0');
  signal last : natural range 0 to g_n - 1 := g_n - 1;
begin
  process (clk_i)
    variable k : natural;
  begin
    if rising_edge(clk_i) then
      if rst_n_i = '0' then
        gnt <= (others => '0');
        last <= g_n - 1;
      elsif gnt = (gnt'range => '0') or (gnt and req_i) = (gnt'range => '0') then
        gnt <= (others => '0');
        for i in 1 to g_n loop
          k := (last + i) mod g_n;
          if req_i(k) = '1' then
            gnt <= (others => '0');
            gnt(k) <= '1';
            last <= k;
            exit;
          end if;
        end loop;
      end if;
    end if;
  end process;
  gnt_o <= gnt;
end architecture;
