-------------------------------------------------------------------------------
-- wb_pkg: Wishbone B4 (pipelined) records of the cores library, and the
-- components of its bus cores.
-------------------------------------------------------------------------------
library ieee;
use ieee.std_logic_1164.all;

package wb_pkg is

  constant c_wb_address_width : integer := 32;
  constant c_wb_data_width    : integer := 32;

  subtype t_wb_address is std_logic_vector(c_wb_address_width - 1 downto 0);
  subtype t_wb_data is std_logic_vector(c_wb_data_width - 1 downto 0);
  subtype t_wb_byte_select is std_logic_vector(c_wb_data_width / 8 - 1 downto 0);

  type t_wb_master_out is record
    cyc : std_logic;
    stb : std_logic;
    adr : t_wb_address;
    sel : t_wb_byte_select;
    we  : std_logic;
    dat : t_wb_data;
  end record;
  subtype t_wb_slave_in is t_wb_master_out;

  type t_wb_slave_out is record
    ack   : std_logic;
    err   : std_logic;
    stall : std_logic;
    dat   : t_wb_data;
  end record;
  subtype t_wb_master_in is t_wb_slave_out;

  type t_wb_master_out_array is array (natural range <>) of t_wb_master_out;
  type t_wb_slave_out_array is array (natural range <>) of t_wb_slave_out;

  constant c_wb_idle : t_wb_master_out :=
    (cyc => '0', stb => '0', adr => (others => '0'), sel => (others => '0'), we => '0',
     dat => (others => '0'));
  constant c_wb_no_answer : t_wb_slave_out :=
    (ack => '0', err => '0', stall => '0', dat => (others => '0'));

  component wb_gpio is
    generic (g_num_pins : positive := 8);
    port (clk_i, rst_n_i : in std_logic;
          slave_i : in t_wb_slave_in;
          slave_o : out t_wb_slave_out;
          gpio_o : out std_logic_vector(g_num_pins - 1 downto 0);
          gpio_i : in std_logic_vector(g_num_pins - 1 downto 0));
  end component;

  component wb_timer is
    port (clk_i, rst_n_i : in std_logic;
          slave_i : in t_wb_slave_in;
          slave_o : out t_wb_slave_out;
          irq_o : out std_logic);
  end component;

  component wb_regs is
    generic (g_num_regs : positive := 4);
    port (clk_i, rst_n_i : in std_logic;
          slave_i : in t_wb_slave_in;
          slave_o : out t_wb_slave_out);
  end component;

  component wb_xil_bram is
    port (clk_i : in std_logic;
          slave_i : in t_wb_slave_in;
          slave_o : out t_wb_slave_out);
  end component;

end package wb_pkg;
