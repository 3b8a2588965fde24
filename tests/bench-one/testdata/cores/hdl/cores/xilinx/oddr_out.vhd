-- oddr_out: a double-data-rate output (Xilinx ODDR).
library ieee;
use ieee.std_logic_1164.all;
library unisim;
use unisim.vcomponents.all;

entity oddr_out is
  port (clk_i, d_rise_i, d_fall_i : in std_logic; q_o : out std_logic);
end entity;

architecture xilinx of oddr_out is
begin
  u_oddr : ODDR
    generic map (DDR_CLK_EDGE => "SAME_EDGE")
    port map (Q => q_o, C => clk_i, CE => '1', D1 => d_rise_i, D2 => d_fall_i, R => '0',
              S => '0');
end architecture;
