-- The design under test of the harness: counts the rising clock edges since the last one that
-- found reset high.
entity counter is
  port (clk, rst : in bit; count : out natural);
end entity;

architecture rtl of counter is
begin
  process (clk)
    variable n : natural := 0;
  begin
    if clk'event and clk = '1' then
      if rst = '1' then
        n := 0;
      else
        n := n + 1;
      end if;
      count <= n;
    end if;
  end process;
end architecture;
