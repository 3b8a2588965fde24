-- UartPkg: the framing every UART model of the library shares.
library ieee;
use ieee.std_logic_1164.all;

package UartPkg is
  constant UART_DATA_BITS : integer := 8;
  constant UART_IDLE : std_logic := '1';
  constant UART_START_BIT : std_logic := '0';
  constant UART_STOP_BIT : std_logic := '1';
end package UartPkg;
