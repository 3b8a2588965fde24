library ieee;
use ieee.std_logic_1164.all;

package myTypes is
  constant NBIT : integer := 32;
  constant REG_ADDR : integer := 5;

  -- Synthesis adds the multiplier; the names follow the synthesis scripts.
  type aluOp is (OP_ADD, OP_SUB, OP_AND, OP_OR, OP_XOR, OP_SLL, OP_SRL, OP_SGE, OP_SLE, OP_SNE,
                 OP_MUL);
end package myTypes;

package constants is
  constant NBIT_PER_BLOCK : integer := 4;
  constant NBLOCKS : integer := 8;
end package constants;
