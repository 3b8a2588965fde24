-- Names its own library by name, as a library meant to be used from others does.
library mylib;
use mylib.consts.all;

package types is
  subtype word is bit_vector(WIDTH - 1 downto 0);
end package;
