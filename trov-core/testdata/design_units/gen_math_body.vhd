package body GEN_MATH is
  function scale(x : integer) return integer is
  begin
    return x * n;
  end function;
end package body;
