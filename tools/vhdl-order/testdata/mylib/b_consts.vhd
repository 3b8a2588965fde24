package consts is
  constant WIDTH : natural := 8;
  function twice(x : natural) return natural;
end package;
