-- Test case 1: reset, then 1 rising edges; the counter must read 1.
architecture case_1 of test_ctrl is
begin
  process
  begin
    rst <= '1';
    wait until clk = '1';
    rst <= '0';
    for i in 1 to 1 loop
      wait until clk = '1';
    end loop;
    wait for 1 ns;
    assert count = 1 report "case 1: count is " & integer'image(count) severity error;
    report "case 1 passed";
    done <= true;
    wait;
  end process;
end architecture;

configuration counter_tb_case_1 of counter_tb is
  for harness
    for ctrl : test_ctrl
      use entity work.test_ctrl(case_1);
    end for;
  end for;
end configuration;
