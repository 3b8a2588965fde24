-- Control unit as synthesised.
library ieee;
use ieee.std_logic_1164.all;
use work.myTypes.all;

entity CU_HW is
  port (CLK, RST : in std_logic;
        IR : in std_logic_vector(NBIT - 1 downto 0);
        WE : out std_logic;
        OP : out aluOp);
end entity CU_HW;

architecture RTL of CU_HW is
begin
  WE <= not RST;
  with IR(10 downto 0) select OP <=
    OP_ADD when "00000100000",
    OP_SUB when "00000100010",
    OP_MUL when "00000001110",
    OP_AND when others;
end architecture RTL;
