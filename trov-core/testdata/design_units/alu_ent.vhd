context work.design_ctx;
use work.types.all;

entity alu is
  port (a, b : in unsigned(WIDTH - 1 downto 0);
        s : out unsigned(WIDTH - 1 downto 0));
end entity alu;
