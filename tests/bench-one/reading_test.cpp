// How bench-one reads the workspace's VHDL: only code declares a unit (comments and strings
// declare nothing), and a unit made visible by `use work.all` is used by its name alone. Each run
// is the real one, through the nvc stand-in (GHDL).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bench_one.hpp"

namespace trov_test::bench_one {
namespace {

using ReadingVhdl = BenchOne;

// Comments and strings of the bench's file and of the package it uses name benches that do not
// exist: the bench runs with its package, and the names are no benches.
TEST_F(ReadingVhdl, CommentsAndStringsDeclareNoBench) {
  const std::string a_tb =
      bench("a_tb", "assert to_integer(s) = EXPECTED report \"wrong sum\" severity error;");
  write("bench/a_tb.vhd",
        "-- until March the entity old_tb is kept in git history\n"
        "/* entity block_tb is\n   end; */\n" +
            a_tb);
  write("bench/common/helper.vhd",
        "-- the entity top_tb is described in the wiki\n"
        "package helper is\n  constant EXPECTED : integer := 5;\n"
        "  constant NOTE : string := \"entity string_tb is\";\nend package;\n");
  expect_runs_printing("a_tb", "sum is 5");
  for (const std::string name : {"old_tb", "top_tb", "block_tb", "string_tb"}) {
    const RunResult none = bench_one(name);
    EXPECT_NE(none.status, 0) << name;
    EXPECT_NE(none.err.find("Testbench entity '" + name + "' not found in bench directory"),
              std::string::npos)
        << name << ": " << none.err;
  }
}

// After `use work.all`, `scale.c` names the package `scale` of `work`: it is collected and
// analysed before the bench, with its body, as GHDL needs; a signal of the bench named like
// another package of the workspace hides that package, which is left out.
TEST_F(ReadingVhdl, AUnitMadeVisibleByUseWorkAllIsUsedByItsName) {
  write("hdl/scale.vhd",
        "package scale is\n  constant c : integer := 5;\n"
        "  function twice(x : integer) return integer;\nend package;\n"
        "package body scale is\n  function twice(x : integer) return integer is\n  begin\n"
        "    return 2 * x;\n  end function;\nend package body;\n");
  write("hdl/lvl.vhd", "package lvl is\n  constant broken : integer := missing;\nend package;\n");
  write("bench/u_tb.vhd",
        "use work.all;\nentity u_tb is\nend entity;\narchitecture sim of u_tb is\n"
        "  type pair is record\n    c : integer;\n  end record;\n"
        "  signal lvl : pair := (c => 1);\nbegin\n  process begin\n"
        "    report \"twice is \" & integer'image(scale.twice(Scale.c) + lvl.c);\n"
        "    wait;\n  end process;\nend architecture;\n");
  expect_runs_printing("u_tb", "twice is 11");
}

// `use work.ent;` names the entity itself: it is analysed before the bench, and made directly
// visible it is the entity a component of its name binds by default, though another library's
// package declares that component (named by its expanded name, so that the two do not hide each
// other).
TEST_F(ReadingVhdl, AUseClauseNamingAnEntityNeedsIt) {
  write("hdl/ent.vhd", "entity ent is\nend entity;\n" + architecture("rtl", "ent", "ent runs"));
  write("bench/e_tb.vhd", reporting_entity("e_tb", "e_tb runs", "use work.ent;\n"));
  expect_run("e_tb", {.outputs = {"e_tb runs"}, .before = {{"hdl/ent.vhd", "bench/e_tb.vhd"}}});
  write("dep-lib/comps.vhd",
        "package comps is\n  component ent is\n  end component;\nend package;\n");
  write(
      "bench/c_tb.vhd",
      "library my_lib;\nuse work.ent;\nentity c_tb is\nend entity;\n"
      "architecture sim of c_tb is\nbegin\n  u : component my_lib.comps.ent;\nend architecture;\n");
  expect_runs_printing("c_tb", "ent runs");
}

}  // namespace
}  // namespace trov_test::bench_one
