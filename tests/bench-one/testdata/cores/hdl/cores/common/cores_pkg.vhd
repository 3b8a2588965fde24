-------------------------------------------------------------------------------
-- cores_pkg: helper functions of the cores library, and a component for every
-- core, so that designs can instantiate them with `use work.cores_pkg.all;`.
-------------------------------------------------------------------------------
library ieee;
use ieee.std_logic_1164.all;
use ieee.numeric_std.all;

package cores_pkg is

  -- Number of bits needed to count to n - 1 (at least 1).
  function log2ceil(n : positive) return natural;
  function max(a, b : integer) return integer;
  function min(a, b : integer) return integer;
  function to_sl(b : boolean) return std_logic;
  function bin2gray(v : std_logic_vector) return std_logic_vector;
  function gray2bin(v : std_logic_vector) return std_logic_vector;
  function count_ones(v : std_logic_vector) return natural;

  -- Synchronisation ----------------------------------------------------------
  component sync_ffs is
    generic (g_stages : positive := 2);
    port (clk_i, rst_n_i, d_i : in std_logic;
          q_o, rising_o, falling_o : out std_logic);
  end component;

  component pulse_sync is
    port (clk_in_i, rst_in_n_i, clk_out_i, rst_out_n_i : in std_logic;
          d_p_i : in std_logic;
          q_p_o : out std_logic);
  end component;

  component reset_sync is
    port (clk_i, arst_n_i : in std_logic;
          rst_n_o : out std_logic);
  end component;

  -- Arithmetic ---------------------------------------------------------------
  component counter is
    generic (g_width : positive := 8);
    port (clk_i, rst_n_i, en_i : in std_logic;
          count_o : out unsigned(g_width - 1 downto 0));
  end component;

  component lfsr is
    generic (g_width : positive := 8; g_taps : std_logic_vector := x"B8");
    port (clk_i, rst_n_i, en_i : in std_logic;
          q_o : out std_logic_vector(g_width - 1 downto 0));
  end component;

  component popcount is
    generic (g_width : positive := 8);
    port (d_i : in std_logic_vector(g_width - 1 downto 0);
          count_o : out unsigned(log2ceil(g_width + 1) - 1 downto 0));
  end component;

  component gray_enc is
    generic (g_width : positive := 8);
    port (bin_i : in std_logic_vector(g_width - 1 downto 0);
          gray_o : out std_logic_vector(g_width - 1 downto 0));
  end component;

  component gray_dec is
    generic (g_width : positive := 8);
    port (gray_i : in std_logic_vector(g_width - 1 downto 0);
          bin_o : out std_logic_vector(g_width - 1 downto 0));
  end component;

  component bin2bcd is
    port (bin_i : in unsigned(7 downto 0);
          bcd_o : out std_logic_vector(11 downto 0));
  end component;

  component prio_enc is
    generic (g_width : positive := 8);
    port (req_i : in std_logic_vector(g_width - 1 downto 0);
          valid_o : out std_logic;
          index_o : out unsigned(log2ceil(g_width) - 1 downto 0));
  end component;

  component crc8 is
    port (clk_i, rst_n_i, en_i : in std_logic;
          d_i : in std_logic_vector(7 downto 0);
          crc_o : out std_logic_vector(7 downto 0));
  end component;

  -- Memories -----------------------------------------------------------------
  component dpram is
    generic (g_width : positive := 8; g_depth : positive := 16);
    port (clk_i, we_i : in std_logic;
          waddr_i, raddr_i : in unsigned(log2ceil(g_depth) - 1 downto 0);
          d_i : in std_logic_vector(g_width - 1 downto 0);
          q_o : out std_logic_vector(g_width - 1 downto 0));
  end component;

  component fifo_sync is
    generic (g_width : positive := 8; g_depth : positive := 16);
    port (clk_i, rst_n_i : in std_logic;
          we_i, rd_i : in std_logic;
          d_i : in std_logic_vector(g_width - 1 downto 0);
          q_o : out std_logic_vector(g_width - 1 downto 0);
          empty_o, full_o : out std_logic);
  end component;

  component shiftreg is
    generic (g_len : positive := 4);
    port (clk_i, en_i, d_i : in std_logic;
          q_o : out std_logic;
          taps_o : out std_logic_vector(g_len - 1 downto 0));
  end component;

  component delay_line is
    generic (g_delay : positive := 4);
    port (clk_i, d_i : in std_logic;
          q_o : out std_logic);
  end component;

  -- Control ------------------------------------------------------------------
  component edge_detect is
    port (clk_i, rst_n_i, d_i : in std_logic;
          rise_o, fall_o : out std_logic);
  end component;

  component pulse_stretch is
    generic (g_len : positive := 4);
    port (clk_i, rst_n_i, p_i : in std_logic;
          q_o : out std_logic);
  end component;

  component debouncer is
    generic (g_cycles : positive := 4);
    port (clk_i, rst_n_i, d_i : in std_logic;
          q_o : out std_logic);
  end component;

  component pwm is
    generic (g_width : positive := 8);
    port (clk_i, rst_n_i : in std_logic;
          duty_i : in unsigned(g_width - 1 downto 0);
          pwm_o : out std_logic);
  end component;

  component clk_div is
    generic (g_div : positive := 4);
    port (clk_i, rst_n_i : in std_logic;
          tick_o : out std_logic);
  end component;

  component arbiter_rr is
    generic (g_n : positive := 4);
    port (clk_i, rst_n_i : in std_logic;
          req_i : in std_logic_vector(g_n - 1 downto 0);
          gnt_o : out std_logic_vector(g_n - 1 downto 0));
  end component;

  component watchdog is
    generic (g_timeout : positive := 16);
    port (clk_i, rst_n_i, kick_i : in std_logic;
          bite_o : out std_logic);
  end component;

  -- Xilinx primitives wrapped (these need the unisim library) ----------------
  component clk_buf is
    port (clk_i : in std_logic; clk_o : out std_logic);
  end component;

  component iddr_in is
    port (clk_i, d_i : in std_logic; q_rise_o, q_fall_o : out std_logic);
  end component;

  component oddr_out is
    port (clk_i, d_rise_i, d_fall_i : in std_logic; q_o : out std_logic);
  end component;

  component io_buf is
    port (t_i, d_i : in std_logic; q_o : out std_logic; pad_io : inout std_logic);
  end component;

end package cores_pkg;
