-- Test case 5: reset, then 5 rising edges; the counter must read 5.
architecture case_5 of test_ctrl is
begin
  process
  begin
    rst <= '1';
    wait until clk = '1';
    rst <= '0';
    for i in 1 to 5 loop
      wait until clk = '1';
    end loop;
    wait for 1 ns;
    assert count = 5 report "case 5: count is " & integer'image(count) severity error;
    report "case 5 passed";
    done <= true;
    wait;
  end process;
end architecture;

configuration counter_tb_case_5 of counter_tb is
  for harness
    for ctrl : test_ctrl
      use entity work.test_ctrl(case_5);
    end for;
  end for;
end configuration;
