-- One record type of the bus package: a write cycle as a master drives it.
library ieee;
use ieee.std_logic_1164.all;
use ieee.numeric_std.all;
use work.wb_pkg.all;

entity wb_record_tb is
end entity;

architecture sim of wb_record_tb is
  signal master : t_wb_master_out := c_wb_idle;
begin
  process
  begin
    master <= (cyc => '1', stb => '1', adr => x"00000010", sel => "1111", we => '1',
               dat => x"000000A5");
    wait for 1 ns;
    assert master.we = '1' report "not a write" severity failure;
    report "write of " & integer'image(to_integer(unsigned(master.dat))) & " to "
      & integer'image(to_integer(unsigned(master.adr)));
    wait;
  end process;
end architecture;
