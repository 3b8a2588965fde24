context work.design_ctx;
use work.types.all;

entity core is
  port (a, b : in unsigned(WIDTH - 1 downto 0);
        s1, s2 : out unsigned(WIDTH - 1 downto 0));
end entity core;

architecture str of core is
  component sum_unit is
    port (a, b : in unsigned(WIDTH - 1 downto 0);
          s : out unsigned(WIDTH - 1 downto 0));
  end component;
begin
  u0 : sum_unit port map (a => a, b => b, s => s1);
  u1 : entity work.alu port map (a => a, b => b, s => s2);
end architecture str;
