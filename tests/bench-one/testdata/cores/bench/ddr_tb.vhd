-- iddr_in through the components package: the core needs Xilinx's unisim.
library ieee;
use ieee.std_logic_1164.all;
use work.cores_pkg.all;

entity ddr_tb is
end entity;

architecture sim of ddr_tb is
  signal clk, d, rise, fall : std_logic := '0';
begin
  dut : iddr_in port map (clk_i => clk, d_i => d, q_rise_o => rise, q_fall_o => fall);
end architecture;
