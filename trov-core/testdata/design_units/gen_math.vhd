package gen_math is
  generic (n : integer);
  function scale(x : integer) return integer;
end package gen_math;
