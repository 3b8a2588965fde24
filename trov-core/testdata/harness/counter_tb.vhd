-- The harness: the bench entity and its one architecture, which clocks the counter and hands it
-- to the test control. Each test case is an architecture of test_ctrl in a file of its own, chosen
-- there by a configuration of this bench; elaborating the bench itself binds the component to the
-- test control's architecture analysed last.
entity counter_tb is
end entity;

architecture harness of counter_tb is
  component test_ctrl is
    port (clk : in bit; rst : out bit; count : in natural; done : out boolean);
  end component;
  signal clk, rst : bit;
  signal count : natural;
  signal done : boolean := false;
begin
  clk <= not clk after 5 ns when not done;
  dut : entity work.counter port map (clk => clk, rst => rst, count => count);
  ctrl : test_ctrl port map (clk => clk, rst => rst, count => count, done => done);
end architecture;
