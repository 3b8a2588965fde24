-- The test control's interface; the test cases are its architectures.
entity test_ctrl is
  port (clk : in bit; rst : out bit; count : in natural; done : out boolean);
end entity;
