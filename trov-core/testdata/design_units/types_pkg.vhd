-- Shared constants. An older revision said: use work.Core_Cfg.all;
library ieee;
use ieee.numeric_std.all;

package Types is
  constant WIDTH : integer := 8;
  function incr(x : integer) return integer;
end package Types;
