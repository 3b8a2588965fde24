-- io_buf: a bidirectional pad (Xilinx IOBUF).
library ieee;
use ieee.std_logic_1164.all;
library unisim;
use unisim.vcomponents.all;

entity io_buf is
  port (t_i, d_i : in std_logic; q_o : out std_logic; pad_io : inout std_logic);
end entity;

architecture xilinx of io_buf is
begin
  u_iobuf : IOBUF port map (O => q_o, IO => pad_io, I => d_i, T => t_i);
end architecture;
