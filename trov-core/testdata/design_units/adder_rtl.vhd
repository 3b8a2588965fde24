context work.Design_Ctx;
use work.TYPES.all;
use work.math3.all;

architecture rtl of ADDER is
  constant K : integer := scale(1);  -- 3
begin
  s <= a + b + to_unsigned(K - 3, WIDTH);
end architecture rtl;
