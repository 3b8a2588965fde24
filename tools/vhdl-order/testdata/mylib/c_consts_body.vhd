package body consts is
  function twice(x : natural) return natural is
  begin
    return 2 * x;
  end function;
end package body;
