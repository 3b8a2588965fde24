context work.design_ctx;
use work.types.all;
use work.checks.all;

entity Adder is
  port (a, b : in unsigned(WIDTH - 1 downto 0);
        s : out unsigned(WIDTH - 1 downto 0));
end entity Adder;
