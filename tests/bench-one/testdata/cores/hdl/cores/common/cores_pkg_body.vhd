package body cores_pkg is

  function log2ceil(n : positive) return natural is
    variable bits : natural := 0;
    variable room : natural := 1;
  begin
    while room < n loop
      bits := bits + 1;
      room := room * 2;
    end loop;
    return max(bits, 1);
  end function;

  function max(a, b : integer) return integer is
  begin
    if a > b then
      return a;
    end if;
    return b;
  end function;

  function min(a, b : integer) return integer is
  begin
    if a < b then
      return a;
    end if;
    return b;
  end function;

  function to_sl(b : boolean) return std_logic is
  begin
    if b then
      return '1';
    end if;
    return '0';
  end function;

  function bin2gray(v : std_logic_vector) return std_logic_vector is
  begin
    return v xor ('0' & v(v'high downto v'low + 1));
  end function;

  function gray2bin(v : std_logic_vector) return std_logic_vector is
    variable b : std_logic_vector(v'range);
  begin
    b(v'high) := v(v'high);
    for i in v'high - 1 downto v'low loop
      b(i) := b(i + 1) xor v(i);
    end loop;
    return b;
  end function;

  function count_ones(v : std_logic_vector) return natural is
    variable n : natural := 0;
  begin
    for i in v'range loop
      if v(i) = '1' then
        n := n + 1;
      end if;
    end loop;
    return n;
  end function;

end package body cores_pkg;
