-- pulse_sync: carries a one-cycle pulse from one clock domain to another
-- through a toggle and sync_ffs.
library ieee;
use ieee.std_logic_1164.all;
use work.cores_pkg.all;

entity pulse_sync is
  port (clk_in_i, rst_in_n_i, clk_out_i, rst_out_n_i : in std_logic;
        d_p_i : in std_logic;
        q_p_o : out std_logic);
end entity;

architecture rtl of pulse_sync is
  signal toggle : std_logic := '0';
  signal rising, falling : std_logic;
begin
  process (clk_in_i)
  begin
    if rising_edge(clk_in_i) then
      if rst_in_n_i = '0' then
        toggle <= '0';
      elsif d_p_i = '1' then
        toggle <= not toggle;
      end if;
    end if;
  end process;

  u_sync : sync_ffs
    generic map (g_stages => 3)
    port map (clk_i => clk_out_i, rst_n_i => rst_out_n_i, d_i => toggle, q_o => open,
              rising_o => rising, falling_o => falling);
  q_p_o <= rising or falling;
end architecture;
