-- clk_buf: a global clock buffer (Xilinx BUFG).
library ieee;
use ieee.std_logic_1164.all;
library unisim;
use unisim.vcomponents.all;

entity clk_buf is
  port (clk_i : in std_logic; clk_o : out std_logic);
end entity;

architecture xilinx of clk_buf is
begin
  u_bufg : BUFG port map (I => clk_i, O => clk_o);
end architecture;
