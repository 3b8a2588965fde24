library ieee;
use ieee.std_logic_1164.all;
package regs is
  constant WIDTH : integer := 12;
  type state_t is (IDLE, LOAD, RUN, STALL, DONE);
  type inner_t is record
    flag : std_logic;
    code : std_logic_vector(0 to 7);
  end record;
  type outer_t is record
    valid : STD_LOGIC;
    data : std_logic_vector(WIDTH-1 downto 0);
    state : state_t;
    inner : inner_t;
  end record;
  constant MASK : std_logic_vector(7 downto 0) := x"A5";
  attribute serialize_rust : boolean;
  attribute serialize_rust of WIDTH : constant is true;
  attribute serialize_rust of inner_t : type is true;
  attribute serialize_rust of outer_t : type is true;
  attribute serialize_rust of MASK : constant is true;
end package;
