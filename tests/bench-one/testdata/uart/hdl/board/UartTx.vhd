-- UartTx of the board: the serial line leaves through an output buffer of
-- the FPGA's.
library ieee;
use ieee.std_logic_1164.all;
library unisim;
use unisim.vcomponents.all;

entity UartTx is
  generic (BAUD_CYCLES : positive := 868);
  port (Clk : in std_logic;
        Start : in std_logic;
        Data : in std_logic_vector(7 downto 0);
        SerialOut : out std_logic;
        Busy : out std_logic);
end entity UartTx;

architecture board of UartTx is
  signal line : std_logic := '1';
begin
  pad : OBUF port map (I => line, O => SerialOut);
  Busy <= '0';
end architecture board;
