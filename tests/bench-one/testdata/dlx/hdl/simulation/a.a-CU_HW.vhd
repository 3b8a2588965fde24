-- Hardwired control unit of the DLX: R-type instructions only.
library ieee;
use ieee.std_logic_1164.all;
use work.myTypes.all;

entity CU_HW is
  port (CLK, RST : in std_logic;
        IR_IN : in std_logic_vector(NBIT - 1 downto 0);
        RF_WE : out std_logic;
        ALU_OPCODE : out aluOp);
end entity CU_HW;

architecture CU_HW_ARCH of CU_HW is
  signal func : std_logic_vector(FUNC_SIZE - 1 downto 0);
begin
  func <= IR_IN(FUNC_SIZE - 1 downto 0);
  RF_WE <= '0' when RST = '1' else '1';
  with func select ALU_OPCODE <=
    ADDS when "00000100000",
    SUBS when "00000100010",
    ANDS when "00000100100",
    ORS when "00000100101",
    XORS when "00000100110",
    SLLS when "00000000100",
    SRLS when "00000000110",
    SNES when "00000101001",
    SLES when "00000101100",
    SGES when "00000101101",
    NOP when others;
end architecture CU_HW_ARCH;
