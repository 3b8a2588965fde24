-- UartTx as vendored with the board design (an older copy of the library's).
library ieee;
use ieee.std_logic_1164.all;

entity UartTx is
  generic (BAUD_CYCLES : positive := 4);
  port (Clk : in std_logic;
        Start : in std_logic;
        Data : in std_logic_vector(7 downto 0);
        SerialOut : out std_logic := '1';
        Busy : out std_logic := '0');
end entity UartTx;

architecture model of UartTx is
begin
  process
  begin
    wait until rising_edge(Clk) and Start = '1';
    report "the vendored UartTx of hdl/osvvm_uart runs" severity failure;
  end process;
end architecture model;
