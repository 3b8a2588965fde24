-- Test case 7: reset, then 7 rising edges; the counter must read 7.
architecture case_7 of test_ctrl is
begin
  process
  begin
    rst <= '1';
    wait until clk = '1';
    rst <= '0';
    for i in 1 to 7 loop
      wait until clk = '1';
    end loop;
    wait for 1 ns;
    assert count = 7 report "case 7: count is " & integer'image(count) severity error;
    report "case 7 passed";
    done <= true;
    wait;
  end process;
end architecture;

configuration counter_tb_case_7 of counter_tb is
  for harness
    for ctrl : test_ctrl
      use entity work.test_ctrl(case_7);
    end for;
  end for;
end configuration;
