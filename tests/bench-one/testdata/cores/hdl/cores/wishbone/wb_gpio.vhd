-- wb_gpio: general-purpose pins on Wishbone; register 0 drives the outputs,
-- register 1 reads the inputs.
library ieee;
use ieee.std_logic_1164.all;
use work.wb_pkg.all;

entity wb_gpio is
  generic (g_num_pins : positive := 8);
  port (clk_i, rst_n_i : in std_logic;
        slave_i : in t_wb_slave_in;
        slave_o : out t_wb_slave_out;
        gpio_o : out std_logic_vector(g_num_pins - 1 downto 0);
        gpio_i : in std_logic_vector(g_num_pins - 1 downto 0));
end entity;

architecture rtl of wb_gpio is
  signal outputs : std_logic_vector(g_num_pins - 1 downto 0) := (others => '0');
  signal ack : std_logic := '0';
  signal dat : t_wb_data := (others => '0');
begin
  process (clk_i)
  begin
    if rising_edge(clk_i) then
      ack <= '0';
      if rst_n_i = '0' then
        outputs <= (others => '0');
      elsif slave_i.cyc = '1' and slave_i.stb = '1' and ack = '0' then
        ack <= '1';
        dat <= (others => '0');
        if slave_i.adr(2) = '0' then
          if slave_i.we = '1' then
            outputs <= slave_i.dat(g_num_pins - 1 downto 0);
          end if;
          dat(g_num_pins - 1 downto 0) <= outputs;
        else
          dat(g_num_pins - 1 downto 0) <= gpio_i;
        end if;
      end if;
    end if;
  end process;
  gpio_o <= outputs;
  slave_o <= (ack => ack, err => '0', stall => '0', dat => dat);
end architecture;
