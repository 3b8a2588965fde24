-- UartTxComponentPkg: the component of UartTx, for designs that bind it
-- through components.
library ieee;
use ieee.std_logic_1164.all;
library my_lib;
use my_lib.UartPkg.all;

package UartTxComponentPkg is
  component UartTx is
    generic (BAUD_CYCLES : positive := 4);
    port (Clk : in std_logic;
          Start : in std_logic;
          Data : in std_logic_vector(UART_DATA_BITS - 1 downto 0);
          SerialOut : out std_logic := UART_IDLE;
          Busy : out std_logic := '0');
  end component UartTx;
end package UartTxComponentPkg;
