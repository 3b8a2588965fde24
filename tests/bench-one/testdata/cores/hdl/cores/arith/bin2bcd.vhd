-- bin2bcd: double dabble of one byte into three BCD digits.
library ieee;
use ieee.std_logic_1164.all;
use ieee.numeric_std.all;

entity bin2bcd is
  port (bin_i : in unsigned(7 downto 0);
        bcd_o : out std_logic_vector(11 downto 0));
end entity;

architecture rtl of bin2bcd is
begin
  process (bin_i)
    variable scratch : unsigned(19 downto 0);
  begin
    scratch := (others => '0');
    scratch(7 downto 0) := bin_i;
    for i in 1 to 8 loop
      for digit in 0 to 2 loop
        if scratch(11 + 4 * digit downto 8 + 4 * digit) > 4 then
          scratch(11 + 4 * digit downto 8 + 4 * digit) :=
            scratch(11 + 4 * digit downto 8 + 4 * digit) + 3;
        end if;
      end loop;
      scratch := scratch(18 downto 0) & '0';
    end loop;
    bcd_o <= std_logic_vector(scratch(19 downto 8));
  end process;
end architecture;
