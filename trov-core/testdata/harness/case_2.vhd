-- Test case 2: reset, then 2 rising edges; the counter must read 2.
architecture case_2 of test_ctrl is
begin
  process
  begin
    rst <= '1';
    wait until clk = '1';
    rst <= '0';
    for i in 1 to 2 loop
      wait until clk = '1';
    end loop;
    wait for 1 ns;
    assert count = 2 report "case 2: count is " & integer'image(count) severity error;
    report "case 2 passed";
    done <= true;
    wait;
  end process;
end architecture;

configuration counter_tb_case_2 of counter_tb is
  for harness
    for ctrl : test_ctrl
      use entity work.test_ctrl(case_2);
    end for;
  end for;
end configuration;
