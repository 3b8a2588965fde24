-- Test case 4: reset, then 4 rising edges; the counter must read 4.
architecture case_4 of test_ctrl is
begin
  process
  begin
    rst <= '1';
    wait until clk = '1';
    rst <= '0';
    for i in 1 to 4 loop
      wait until clk = '1';
    end loop;
    wait for 1 ns;
    assert count = 4 report "case 4: count is " & integer'image(count) severity error;
    report "case 4 passed";
    done <= true;
    wait;
  end process;
end architecture;

configuration counter_tb_case_4 of counter_tb is
  for harness
    for ctrl : test_ctrl
      use entity work.test_ctrl(case_4);
    end for;
  end for;
end configuration;
