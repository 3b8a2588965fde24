library ieee;
use ieee.std_logic_1164.all;

package UartTxComponentPkg is
  component UartTx is
    generic (BAUD_CYCLES : positive := 4);
    port (Clk : in std_logic;
          Start : in std_logic;
          Data : in std_logic_vector(7 downto 0);
          SerialOut : out std_logic := '1';
          Busy : out std_logic := '0');
  end component UartTx;
end package UartTxComponentPkg;
