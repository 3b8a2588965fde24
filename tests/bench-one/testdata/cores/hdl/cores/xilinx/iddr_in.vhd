-- iddr_in: a double-data-rate input (Xilinx IDDR).
library ieee;
use ieee.std_logic_1164.all;
library unisim;
use unisim.vcomponents.all;

entity iddr_in is
  port (clk_i, d_i : in std_logic; q_rise_o, q_fall_o : out std_logic);
end entity;

architecture xilinx of iddr_in is
begin
  u_iddr : IDDR
    generic map (DDR_CLK_EDGE => "SAME_EDGE_PIPELINED")
    port map (Q1 => q_rise_o, Q2 => q_fall_o, C => clk_i, CE => '1', D => d_i, R => '0',
              S => '0');
end architecture;
