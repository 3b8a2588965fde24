-- reset_sync: asserts asynchronously, releases synchronously.
library ieee;
use ieee.std_logic_1164.all;

entity reset_sync is
  port (clk_i, arst_n_i : in std_logic;
        rst_n_o : out std_logic);
end entity;

architecture rtl of reset_sync is
  signal ffs : std_logic_vector(1 downto 0) := "00";
begin
  process (clk_i, arst_n_i)
  begin
    if arst_n_i = '0' then
      ffs <= "00";
    elsif rising_edge(clk_i) then
      ffs <= ffs(0) & '1';
    end if;
  end process;
  rst_n_o <= ffs(1);
end architecture;
