-- Test case 8: reset, then 8 rising edges; the counter must read 8.
architecture case_8 of test_ctrl is
begin
  process
  begin
    rst <= '1';
    wait until clk = '1';
    rst <= '0';
    for i in 1 to 8 loop
      wait until clk = '1';
    end loop;
    wait for 1 ns;
    assert count = 8 report "case 8: count is " & integer'image(count) severity error;
    report "case 8 passed";
    done <= true;
    wait;
  end process;
end architecture;

configuration counter_tb_case_8 of counter_tb is
  for harness
    for ctrl : test_ctrl
      use entity work.test_ctrl(case_8);
    end for;
  end for;
end configuration;
