-- wb_xil_bram through the bus package's component: the core needs Xilinx's
-- unisim.
library ieee;
use ieee.std_logic_1164.all;
use work.wb_pkg.all;

entity bram_tb is
end entity;

architecture sim of bram_tb is
  signal clk : std_logic := '0';
  signal master : t_wb_master_out := c_wb_idle;
  signal slave : t_wb_slave_out;
begin
  dut : wb_xil_bram port map (clk_i => clk, slave_i => master, slave_o => slave);
end architecture;
