-- The library's own testbench of fifo_sync, on OSVVM.
library ieee;
use ieee.std_logic_1164.all;
library osvvm;
context osvvm.OsvvmContext;
use work.cores_pkg.all;

entity tb_fifo_sync is
end entity;

architecture sim of tb_fifo_sync is
  signal clk, rst_n, we, rd, empty, full : std_logic := '0';
  signal d, q : std_logic_vector(7 downto 0);
begin
  CreateClock(clk, 10 ns);
  dut : fifo_sync port map (clk, rst_n, we, rd, d, q, empty, full);
  process
  begin
    SetAlertLogName("tb_fifo_sync");
    wait for 100 ns;
    EndOfTestReports;
    std.env.stop;
  end process;
end architecture;
