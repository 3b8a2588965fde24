context work.design_ctx;
use work.types.all;

entity units_tb is
end entity units_tb;

architecture sim of units_tb is
  signal a, b, s1, s2 : unsigned(WIDTH - 1 downto 0);
begin
  dut : configuration work.CORE_CFG port map (a => a, b => b, s1 => s1, s2 => s2);
  process
  begin
    a <= to_unsigned(2, WIDTH);
    b <= to_unsigned(work.types.incr(2), WIDTH);
    wait for 1 ns;
    assert to_integer(s1) = 5 and to_integer(s2) = 5
      report "wrong sums " & integer'image(to_integer(s1)) & " " & integer'image(to_integer(s2))
      severity failure;
    report "units ok: " & integer'image(to_integer(s1));
    wait;
  end process;
end architecture sim;
