context work.design_ctx;
use work.types.all;

entity fast_add is
  port (a, b : in unsigned(WIDTH - 1 downto 0);
        s : out unsigned(WIDTH - 1 downto 0));
end entity;

architecture behav of fast_add is
begin
  s <= a + b;
end architecture;
