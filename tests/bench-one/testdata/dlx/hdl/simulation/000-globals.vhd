library ieee;
use ieee.std_logic_1164.all;

package myTypes is
  constant NBIT : integer := 32;
  constant RF_ADDR_BITS : integer := 5;
  constant OP_CODE_SIZE : integer := 6;
  constant FUNC_SIZE : integer := 11;

  type aluOp is (NOP, ADDS, SUBS, ANDS, ORS, XORS, SLLS, SRLS, SGES, SLES, SNES);
end package myTypes;

package constants is
  constant NBIT_PER_BLOCK : integer := 4;
end package constants;
