package body types is
  function incr(x : integer) return integer is
  begin
    return x + 1;
  end function;
end package body types;
