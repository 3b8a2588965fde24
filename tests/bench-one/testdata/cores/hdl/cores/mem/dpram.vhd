-- dpram: a simple dual-port RAM, one write port and one registered read port.
library ieee;
use ieee.std_logic_1164.all;
use ieee.numeric_std.all;
use work.cores_pkg.all;

entity dpram is
  generic (g_width : positive := 8; g_depth : positive := 16);
  port (clk_i, we_i : in std_logic;
        waddr_i, raddr_i : in unsigned(log2ceil(g_depth) - 1 downto 0);
        d_i : in std_logic_vector(g_width - 1 downto 0);
        q_o : out std_logic_vector(g_width - 1 downto 0));
end entity;

architecture rtl of dpram is
  type t_mem is array (0 to g_depth - 1) of std_logic_vector(g_width - 1 downto 0);
  signal mem : t_mem := (others => (others => '0'));
begin
  process (clk_i)
  begin
    if rising_edge(clk_i) then
      if we_i = '1' then
        mem(to_integer(waddr_i)) <= d_i;
      end if;
      q_o <= mem(to_integer(raddr_i));
    end if;
  end process;
end architecture;
