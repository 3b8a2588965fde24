-- UartTx: a transmitter model. A pulse on Start sends Data, least
-- significant bit first, one bit every BAUD_CYCLES cycles of Clk.
library ieee;
use ieee.std_logic_1164.all;
use ieee.numeric_std.all;
library my_lib;
use my_lib.UartPkg.all;

entity UartTx is
  generic (BAUD_CYCLES : positive := 4);
  port (Clk : in std_logic;
        Start : in std_logic;
        Data : in std_logic_vector(UART_DATA_BITS - 1 downto 0);
        SerialOut : out std_logic := UART_IDLE;
        Busy : out std_logic := '0');
end entity UartTx;

architecture model of UartTx is
begin
  process
    variable frame : std_logic_vector(UART_DATA_BITS + 1 downto 0);
  begin
    wait until rising_edge(Clk) and Start = '1';
    report "UartTx of my_lib sends " & integer'image(to_integer(unsigned(Data)));
    frame := UART_STOP_BIT & Data & UART_START_BIT;
    Busy <= '1';
    for i in frame'reverse_range loop
      SerialOut <= frame(i);
      for c in 1 to BAUD_CYCLES loop
        wait until rising_edge(Clk);
      end loop;
    end loop;
    SerialOut <= UART_IDLE;
    Busy <= '0';
  end process;
end architecture model;
