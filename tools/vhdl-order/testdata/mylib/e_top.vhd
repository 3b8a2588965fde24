library mylib;
context mylib.mylib_ctx;

entity top is
  port (w : in word; n : out natural);
end entity;

architecture rtl of top is
begin
  n <= twice(WIDTH);
end architecture;
