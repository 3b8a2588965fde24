-- fifo_sync: a synchronous FIFO on dpram. The word read appears the cycle
-- after rd_i.
library ieee;
use ieee.std_logic_1164.all;
use ieee.numeric_std.all;
use work.cores_pkg.all;

entity fifo_sync is
  generic (g_width : positive := 8; g_depth : positive := 16);
  port (clk_i, rst_n_i : in std_logic;
        we_i, rd_i : in std_logic;
        d_i : in std_logic_vector(g_width - 1 downto 0);
        q_o : out std_logic_vector(g_width - 1 downto 0);
        empty_o, full_o : out std_logic);
end entity;

architecture rtl of fifo_sync is
  constant c_bits : natural := log2ceil(g_depth);
  signal wr_ptr, rd_ptr : unsigned(c_bits - 1 downto 0) := (others => '0');
  signal count : natural range 0 to g_depth := 0;
  signal do_write, do_read : std_logic;
begin
  do_write <= we_i and to_sl(count < g_depth);
  do_read <= rd_i and to_sl(count > 0);

  process (clk_i)
  begin
    if rising_edge(clk_i) then
      if rst_n_i = '0' then
        wr_ptr <= (others => '0');
        rd_ptr <= (others => '0');
        count <= 0;
      else
        if do_write = '1' then
          wr_ptr <= wr_ptr + 1;
        end if;
        if do_read = '1' then
          rd_ptr <= rd_ptr + 1;
        end if;
        if do_write = '1' and do_read = '0' then
          count <= count + 1;
        elsif do_write = '0' and do_read = '1' then
          count <= count - 1;
        end if;
      end if;
    end if;
  end process;

  u_ram : dpram
    generic map (g_width => g_width, g_depth => g_depth)
    port map (clk_i => clk_i, we_i => do_write, waddr_i => wr_ptr, raddr_i => rd_ptr,
              d_i => d_i, q_o => q_o);

  empty_o <= to_sl(count = 0);
  full_o <= to_sl(count = g_depth);
end architecture;
