context work.design_ctx;
use work.types.all;

architecture structural of alu is
  component adder_comp is
    port (a, b : in unsigned(WIDTH - 1 downto 0);
          s : out unsigned(WIDTH - 1 downto 0));
  end component;
  -- The component is bound to an entity of another name.
  for all : adder_comp use entity work.Fast_Add(behav);
begin
  u : adder_comp port map (a => a, b => b, s => s);
end architecture structural;
