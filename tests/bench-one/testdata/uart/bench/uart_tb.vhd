-- The library's UartTx, bound through its component package.
library ieee;
use ieee.std_logic_1164.all;
use ieee.numeric_std.all;
library my_lib;
use my_lib.UartTxComponentPkg.all;

entity uart_tb is
end entity uart_tb;

architecture sim of uart_tb is
  constant BAUD : positive := 4;
  signal Clk, Start, SerialOut, Busy : std_logic := '0';
  signal Data : std_logic_vector(7 downto 0) := x"41";
  signal done : boolean := false;
begin
  Clk <= not Clk after 5 ns when not done;

  tx : UartTx
    generic map (BAUD_CYCLES => BAUD)
    port map (Clk => Clk, Start => Start, Data => Data, SerialOut => SerialOut, Busy => Busy);

  process
    variable received : std_logic_vector(7 downto 0);
  begin
    wait until rising_edge(Clk);
    Start <= '1';
    wait until rising_edge(Clk);
    Start <= '0';
    wait until SerialOut = '0';
    -- The middle of each data bit.
    wait for (BAUD * 10 ns) * 3 / 2;
    for i in 0 to 7 loop
      received(i) := SerialOut;
      wait for BAUD * 10 ns;
    end loop;
    assert SerialOut = '1' report "no stop bit" severity failure;
    assert received = Data report "wrong byte" severity failure;
    report "received " & integer'image(to_integer(unsigned(received)));
    done <= true;
    wait;
  end process;
end architecture sim;
