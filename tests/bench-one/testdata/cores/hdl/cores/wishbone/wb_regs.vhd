-- wb_regs: a bank of read-write registers on Wishbone.
library ieee;
use ieee.std_logic_1164.all;
use ieee.numeric_std.all;
use work.wb_pkg.all;

entity wb_regs is
  generic (g_num_regs : positive := 4);
  port (clk_i, rst_n_i : in std_logic;
        slave_i : in t_wb_slave_in;
        slave_o : out t_wb_slave_out);
end entity;

architecture rtl of wb_regs is
  type t_regs is array (0 to g_num_regs - 1) of t_wb_data;
  signal regs : t_regs := (others => (others => '0'));
  signal ack : std_logic := '0';
  signal dat : t_wb_data := (others => '0');
begin
  process (clk_i)
    variable index : natural;
  begin
    if rising_edge(clk_i) then
      ack <= '0';
      if slave_i.cyc = '1' and slave_i.stb = '1' and ack = '0' then
        index := to_integer(unsigned(slave_i.adr(7 downto 2))) mod g_num_regs;
        if slave_i.we = '1' then
          regs(index) <= slave_i.dat;
        end if;
        dat <= regs(index);
        ack <= '1';
      end if;
    end if;
  end process;
  slave_o <= (ack => ack, err => '0', stall => '0', dat => dat);
end architecture;
