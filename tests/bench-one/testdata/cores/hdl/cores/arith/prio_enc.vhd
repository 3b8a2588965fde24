-- prio_enc: the index of the lowest request set.
library ieee;
use ieee.std_logic_1164.all;
use ieee.numeric_std.all;
use work.cores_pkg.all;

entity prio_enc is
  generic (g_width : positive := 8);
  port (req_i : in std_logic_vector(g_width - 1 downto 0);
        valid_o : out std_logic;
        index_o : out unsigned(log2ceil(g_width) - 1 downto 0));
end entity;

architecture rtl of prio_enc is
begin
  process (req_i)
  begin
    valid_o <= '0';
    index_o <= (others => '0');
    for i in g_width - 1 downto 0 loop
      if req_i(i) = '1' then
        valid_o <= '1';
        index_o <= to_unsigned(i, index_o'length);
      end if;
    end loop;
  end process;
end architecture;
