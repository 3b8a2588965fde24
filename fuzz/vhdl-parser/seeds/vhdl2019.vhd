context project_ctx is
  library ieee;
  use ieee.std_logic_1164.all;
end context;

package streams is
  generic (type data_t; function to_str(x : data_t) return string);
  type stream_r is record
    data : std_logic_vector(7 downto 0);
    valid, ready : std_logic;
  end record;
  view source_v of stream_r is
    data, valid : out;
    ready : in;
  end view;
  alias sink_v is source_v'converse;
  constant depth : natural := 4 when simulating else 16;
  type mem_t is array (natural range <>) of std_logic_vector;
  subtype word_mem is mem_t(0 to 3)(31 downto 0);
  type lfsr is protected
    impure function next_value return natural;
  private
    variable seed : natural;
  end protected lfsr;
end package streams;

architecture sim of tb is
  signal s : stream_r;
  alias probe is <<signal .tb.dut.state : state_t>>;
begin
  process
    variable v : bit_vector(3 downto 0) := 4UX"A";
  begin
    case? v is
      when "1---" => report to_string(v);
      when others => null;
    end case?;
    s.data <= force x"FF";
    wait for 10 ns;
  end process;
  g : case depth generate
    when small: 4 => begin u : entity work.a; end small;
    when others => u : entity work.b;
  end generate;
end architecture;
