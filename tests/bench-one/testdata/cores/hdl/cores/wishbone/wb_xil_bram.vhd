-- wb_xil_bram: a block RAM on Wishbone (Xilinx RAMB36E1 primitive).
library ieee;
use ieee.std_logic_1164.all;
use work.wb_pkg.all;
library unisim;
use unisim.vcomponents.all;

entity wb_xil_bram is
  port (clk_i : in std_logic;
        slave_i : in t_wb_slave_in;
        slave_o : out t_wb_slave_out);
end entity;

architecture xilinx of wb_xil_bram is
  signal we : std_logic_vector(3 downto 0);
begin
  we <= (others => slave_i.we and slave_i.stb);
  u_ram : RAMB36E1
    port map (CLKARDCLK => clk_i, ENARDEN => slave_i.stb, WEA => we,
              ADDRARDADDR => '0' & slave_i.adr(14 downto 0), DIADI => slave_i.dat,
              DOADO => slave_o.dat);
end architecture;
