// How bench-one reads the workspace's VHDL: only code declares a unit (comments and strings
// declare nothing), a unit made visible by `use work.all` is used by its name alone, lines end as
// VHDL ends them, and no depth of nesting hides a unit. Each run is the real one, through the nvc
// stand-in (GHDL).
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

// An old editor saves the user's edited copy of the vendor's package with CR alone ending its
// lines; the bench's own file has CR LF. GHDL reads the copy line by line, as VHDL does: it is
// the one nearest the bench, taken, and its value is the one the bench sees, while the vendor's
// copy is left out.
TEST_F(ReadingVhdl, ACopySavedWithCarriageReturnsAloneIsTheOneThatRuns) {
  write("hdl/vendor/cfg_pkg.vhd",
        "package cfg is\n  constant VALUE : integer := 1;\nend package;\n");
  write("bench/cfg_pkg.vhd",
        "-- the user's edited copy\rpackage cfg is\r  constant VALUE : integer := 2; -- was 1\r"
        "end package;\r");
  write("bench/cr_tb.vhd",
        "use work.cfg.all;\r\nentity cr_tb is\r\nend entity;\r\narchitecture sim of cr_tb is\r\n"
        "begin\r\n  process\r\n  begin\r\n"
        "    report \"value is \" & integer'image(VALUE);\r\n"
        "    assert VALUE = 2 report \"the vendor's copy ran\" severity failure;\r\n"
        "    wait;\r\n  end process;\r\nend architecture;\r\n");
  expect_run(
      "cr_tb",
      {.outputs = {"value is 2"},
       .absent = {"the vendor's copy ran"},
       .warnings = {left_out_line("hdl/vendor/cfg_pkg.vhd", "package cfg", "bench/cfg_pkg.vhd")},
       .analysed = {"bench/cfg_pkg.vhd", "bench/cr_tb.vhd"}});
}

// Generated code nests 150 blocks, deeper than the parser reads, and declares after them the
// package the bench needs: the package is found and the bench runs, as with GHDL by hand, and the
// run says where the file was not read whole.
TEST_F(ReadingVhdl, ADeeplyNestedFileKeepsTheUnitsAfterIt) {
  std::string deep =
      "entity deep_e is\nend entity;\narchitecture generated of deep_e is\n  signal s : bit;\n"
      "begin\n";
  for (int k = 1; k <= 150; ++k) deep += "  b" + std::to_string(k) + " : block begin\n";
  deep += "  s <= '1';\n";
  for (int k = 1; k <= 150; ++k) deep += "  end block;\n";
  deep +=
      "end architecture;\npackage deep_util is\n  constant DEPTH_OK : integer := 7;\n"
      "end package;\n";
  write("hdl/deep.vhd", deep);
  write("bench/deep_tb.vhd",
        "use work.deep_util.all;\n" +
            reporting_entity("deep_tb", "depth ok is \" & integer'image(DEPTH_OK) & \""));
  // The 101st block, on line 106, is where reading passes over.
  expect_run("deep_tb",
             {.outputs = {"depth ok is 7"},
              .warnings = {"warning: " + root() +
                           "/hdl/deep.vhd is not read whole: the part beginning at line 106 nests "
                           "more than 100 levels deep, and what it declares or instantiates is "
                           "not followed\n"},
              .analysed = {"hdl/deep.vhd", "bench/deep_tb.vhd"}});
}

}  // namespace
}  // namespace trov_test::bench_one
