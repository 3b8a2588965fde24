-- wb_timer: a timer on Wishbone that raises irq_o when its counter reaches
-- the value written to it.
library ieee;
use ieee.std_logic_1164.all;
use ieee.numeric_std.all;
use work.wb_pkg.all;
use work.cores_pkg.all;

entity wb_timer is
  port (clk_i, rst_n_i : in std_logic;
        slave_i : in t_wb_slave_in;
        slave_o : out t_wb_slave_out;
        irq_o : out std_logic);
end entity;

architecture rtl of wb_timer is
  signal count : unsigned(15 downto 0);
  signal limit : unsigned(15 downto 0) := (others => '1');
  signal ack, irq : std_logic := '0';
begin
  u_count : counter
    generic map (g_width => 16)
    port map (clk_i => clk_i, rst_n_i => rst_n_i, en_i => '1', count_o => count);

  process (clk_i)
  begin
    if rising_edge(clk_i) then
      ack <= slave_i.cyc and slave_i.stb and not ack;
      if slave_i.cyc = '1' and slave_i.stb = '1' and slave_i.we = '1' then
        limit <= unsigned(slave_i.dat(15 downto 0));
      end if;
      irq <= to_sl(count = limit);
    end if;
  end process;
  irq_o <= irq;
  slave_o <= (ack => ack, err => '0', stall => '0',
              dat => std_logic_vector(resize(count, c_wb_data_width)));
end architecture;
