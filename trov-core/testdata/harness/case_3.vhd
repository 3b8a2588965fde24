-- Test case 3: reset, then 3 rising edges; the counter must read 3.
architecture case_3 of test_ctrl is
begin
  process
  begin
    rst <= '1';
    wait until clk = '1';
    rst <= '0';
    for i in 1 to 3 loop
      wait until clk = '1';
    end loop;
    wait for 1 ns;
    assert count = 3 report "case 3: count is " & integer'image(count) severity error;
    report "case 3 passed";
    done <= true;
    wait;
  end process;
end architecture;

configuration counter_tb_case_3 of counter_tb is
  for harness
    for ctrl : test_ctrl
      use entity work.test_ctrl(case_3);
    end for;
  end for;
end configuration;
