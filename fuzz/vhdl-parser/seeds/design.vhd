library ieee;
use ieee.std_logic_1164.all, ieee.numeric_std.all;
use work.types_pkg.all;

package cfg_pkg is
  constant WIDTH : natural := 12;
  constant MASK : std_logic_vector(WIDTH - 1 downto 0) := (others => '1');
  type state_t is (idle, run, done);
  attribute enum_encoding : string;
  attribute enum_encoding of state_t : type is "00 01 10";
  type frame_t is record
    valid : std_logic;
    data, extra : std_logic_vector(WIDTH - 1 downto 0);
    state : state_t;
  end record frame_t;
  attribute serialize_rust : boolean;
  attribute serialize_rust of frame_t : type is true;
  function f(x : integer) return integer;
  constant C2 : integer := f(3) ** 2 + abs (-4) when WIDTH > 3 else 0;
end package cfg_pkg;

package body cfg_pkg is
  function f(x : integer) return integer is
    constant k : integer := 16#FF#;
  begin
    if x > 0 then return x * k; else return 0; end if;
  end function f;
end package body;

package inst is new work.generic_pkg generic map (N => 4);

entity top is
  generic (N : integer := 4);
  port (clk : in std_logic; q : out unsigned(7 downto 0));
end entity top;

architecture rtl of top is
  signal s : std_logic_vector(N - 1 downto 0);
  component leaf is port (a : in std_logic); end component;
begin
  u0 : entity work.leaf(rtl) port map (a => clk);
  u1 : leaf port map (a => clk);
  g : for i in 0 to 3 generate
    u : component leaf port map (a => s(i));
  end generate g;
  process (all) is
    variable v : integer := 0;
  begin
    case v is
      when 0 => v := 1;
      when others => null;
    end case;
    wait until rising_edge(clk);
  end process;
end architecture rtl;

configuration cfg of top is
  for rtl
    for u1 : leaf use entity work.leaf(rtl); end for;
  end for;
end configuration cfg;
