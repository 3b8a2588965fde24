-- Test case 6: reset, then 6 rising edges; the counter must read 6.
architecture case_6 of test_ctrl is
begin
  process
  begin
    rst <= '1';
    wait until clk = '1';
    rst <= '0';
    for i in 1 to 6 loop
      wait until clk = '1';
    end loop;
    wait for 1 ns;
    assert count = 6 report "case 6: count is " & integer'image(count) severity error;
    report "case 6 passed";
    done <= true;
    wait;
  end process;
end architecture;

configuration counter_tb_case_6 of counter_tb is
  for harness
    for ctrl : test_ctrl
      use entity work.test_ctrl(case_6);
    end for;
  end for;
end configuration;
