// File: tests/bench-one/copies_test.cpp
// End-to-end runs of the built `trov-agent bench-one` in workspaces that hold several copies of a
// VHDL unit: vendored code bases beside the user's edited copies, variant files, harnesses copied
// to `bench`. Each run analyses one copy of every unit it needs, the nearest to the bench's file,
// with the package bodies and architectures of that copy, and only what it needs. nvc is the
// stand-in in tests/standins that runs GHDL, so the user's code really runs as GHDL runs it.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "bench_one.hpp"
#include "trov-core/testing/nvc_standin.hpp"

namespace trov_test::bench_one {
namespace {

// A package with one function `name` returning an integer, and (separately) its body.
std::string function_package(const std::string& package, const std::string& name) {
  return "package " + package + " is\n  function " + name + " return integer;\nend package;\n";
}
std::string function_body(const std::string& package, const std::string& name, int value) {
  return fmt::format(
      "package body {0} is\n  function {1} return integer is\n  begin\n    return {2};\n"
      "  end function;\nend package body;\n",
      package, name, value);
}

// One harness as verification libraries lay them out in a directory of their own: the bench
// `tb` instantiating the test control `ctl` as a component, the entity `ctl` in a file of its
// own, and each test case an architecture of `ctl` with the configuration that picks it, in a
// file of its own. `label` goes into what each test case reports. Harnesses that are not the
// uart's give their `ctl` a generic `num_uarts` that their test cases read: analysed against
// another harness's `ctl`, those test cases do not compile.
Files harness(const std::string& dir, const std::string& tb, const std::string& label,
              const std::vector<std::string>& cases, bool with_num_uarts) {
  Files files;
  files.emplace_back(dir + "/" + tb + ".vhd",
                     "entity " + tb + " is\nend entity;\narchitecture sim of " + tb +
                         " is\n  component ctl is\n  end component;\nbegin\n  tc : ctl;\n"
                         "end architecture;\n");
  files.emplace_back(dir + "/ctl_e.vhd",
                     with_num_uarts
                         ? "entity ctl is\n  generic (num_uarts : integer := 2);\nend entity;\n"
                         : "entity ctl is\nend entity;\n");
  for (const std::string& name : cases) {
    const std::string says =
        label + " case " + name + " runs" +
        (with_num_uarts ? " with \" & integer'image(num_uarts) & \" uarts" : "");
    files.emplace_back(dir + "/" + name + ".vhd",
                       architecture(name, "ctl", says) + "configuration " + tb + "_" + name +
                           " of " + tb +
                           " is\n  for sim\n    for tc : ctl\n      use entity "
                           "work.ctl(" +
                           name + ");\n    end for;\n  end for;\nend configuration;\n");
  }
  return files;
}

using Copies = BenchOne;

// Workspaces of the fixture with a few files more (removed after the row), each holding two or
// more copies of a unit its bench needs.
TEST_F(Copies, TheNearestCopyOfEveryUnitRunsWithItsOwnBodiesAndArchitectures) {
  const std::string p_tb =
      reporting_entity("p_tb", "f is \" & integer'image(f) & \", x is \" & integer'image(XV) & \"",
                       "use work.p.all;\nuse work.x.all;\n");
  const std::string vendored_p = function_package("p", "f") + function_body("p", "f", 7) +
                                 "package x is\n  constant XV : integer := 1;\nend package;\n";
  // A package `util` whose copies differ in their constant as well as in their bodies, so that
  // a declaration run with another copy's body shows.
  auto util_declaration = [](int k) {
    return fmt::format(
        "package util is\n  constant K : integer := {};\n  function g return integer;\n"
        "end package;\n",
        k);
  };
  const std::string memory_generic_pkg =
      "package MemoryGenericPkg is\n  generic (constant WIDTH : integer);\n"
      "  function width_of return integer;\nend package;\n"
      "package body MemoryGenericPkg is\n  function width_of return integer is\n"
      "  begin\n    return WIDTH;\n  end function;\nend package body;\n";
  const std::string mem_tb = reporting_entity(
      "mem_tb", "words of \" & integer'image(width_of) & \" bits", "use work.MemoryPkg.all;\n");
  const std::string s_pkg = "package s_pkg is\n  constant S : integer := 5;\nend package;\n";
  // The entity stage of each pipe, of other ports, used by the pipe declared after it.
  const std::string stage_a =
      "entity stage is\n  port (a : in bit);\nend entity;\n"
      "architecture rtl of stage is\nbegin\nend architecture;\n"
      "entity pipe_a is\nend entity;\narchitecture rtl of pipe_a is\nbegin\n"
      "  s : entity work.stage port map (a => '1');\nend architecture;\n";
  const std::string stage_b =
      "entity stage is\n  port (x : in integer; y : out integer);\nend entity;\n"
      "architecture rtl of stage is\nbegin\n  y <= x;\nend architecture;\n"
      "entity pipe_b is\nend entity;\narchitecture rtl of pipe_b is\n  signal y : integer;\n"
      "begin\n  s : entity work.stage port map (x => 1, y => y);\nend architecture;\n";

  Files uart = harness("bench/uart", "h_tb", "uart copy", {"tc1", "tc2"}, false);
  std::vector<std::string> vendored_ctl;
  Expected uart_expected{
      .outputs = {"uart copy case"},
      .absent = {"vendored", "uarts"},
      .warnings = {left_out_line("hdl/osvvm/uart/h_tb.vhd", "entity h_tb", "bench/uart/h_tb.vhd")},
      .allowed = {left_out_line("hdl/osvvm/uart/h_tb.vhd", "architecture sim of h_tb",
                                "bench/uart/h_tb.vhd")},
      .before = {{"bench/uart/ctl_e.vhd", "bench/uart/tc1.vhd"},
                 {"bench/uart/ctl_e.vhd", "bench/uart/tc2.vhd"},
                 {"bench/uart/h_tb.vhd", "bench/uart/tc1.vhd"}},
      .left_out = {"hdl/osvvm/"}};
  for (const auto& [dir, tb] : std::vector<std::pair<std::string, std::string>>{
           {"axi", "axi_tb"}, {"spi", "spi_tb"}, {"uart", "h_tb"}}) {
    const bool original = dir == "uart";
    std::vector<std::string> cases;
    for (const std::string n : {"1", "2", "3"}) cases.push_back(original ? "tc" + n : dir + n);
    for (auto& file : harness("hdl/osvvm/" + dir, tb, dir + " vendored", cases, !original)) {
      uart.push_back(std::move(file));
    }
    vendored_ctl.push_back("hdl/osvvm/" + dir + "/ctl_e.vhd");
  }
  uart_expected.warnings.push_back(others_line("entity ctl", "bench/uart/ctl_e.vhd", vendored_ctl));
  for (const std::string name : {"tc1", "tc2"}) {
    uart_expected.allowed.push_back(left_out_line("hdl/osvvm/uart/" + name + ".vhd",
                                                  "architecture " + name + " of ctl",
                                                  "bench/uart/" + name + ".vhd"));
    uart_expected.allowed.push_back(left_out_line("hdl/osvvm/uart/" + name + ".vhd",
                                                  "configuration h_tb_" + name,
                                                  "bench/uart/" + name + ".vhd"));
  }

  const std::vector<Layout> rows{
      // A package's own body in a file of its own comes with the user's copy of the package,
      // while the vendored file declaring another copy of both is analysed (before it) for the
      // package only it declares. Not under `bench`, that file is analysed without a word.
      {.what = "the user's package with its body apart, beside a vendored file declaring both",
       .bench = "p_tb",
       .files = {{"bench/p.vhd", function_package("p", "f")},
                 {"bench/p_body.vhd", function_body("p", "f", 42)},
                 {"hdl/vendor/v.vhd", vendored_p},
                 {"bench/p_tb.vhd", p_tb}},
       .expected = {.outputs = {"f is 42, x is 1"},
                    .absent = {"f is 7"},
                    .before = {{"hdl/vendor/v.vhd", "bench/p.vhd"},
                               {"bench/p.vhd", "bench/p_body.vhd"}}}},
      // The same with the vendored file under `bench`, in a folder beside the bench's own: the
      // bench's folder comes first, and the file analysed anyway says which unit it loses.
      {.what = "a file under bench analysed for what else it declares",
       .bench = "p_tb",
       .files = {{"bench/ptb/p.vhd", function_package("p", "f")},
                 {"bench/ptb/p_body.vhd", function_body("p", "f", 42)},
                 {"bench/lib/v.vhd", vendored_p},
                 {"bench/ptb/p_tb.vhd", p_tb}},
       .expected = {.outputs = {"f is 42, x is 1"},
                    .absent = {"f is 7"},
                    .warnings = {replaced_line("bench/lib/v.vhd", "package p", "bench/ptb/p.vhd")},
                    .allowed = {replaced_line("bench/lib/v.vhd", "package body p",
                                              "bench/ptb/p_body.vhd")},
                    .before = {{"bench/lib/v.vhd", "bench/ptb/p.vhd"},
                               {"bench/ptb/p.vhd", "bench/ptb/p_body.vhd"}}}},
      // Two copies as near as each other: the design list's order takes hdl/a's, and its body is
      // the one in its own directory, not the body of the copy in hdl/b (whose file is analysed
      // first, for the package only it declares): neither b's declaration with a's body nor a's
      // with b's.
      {.what = "a package taken from one copy runs with that copy's body",
       .bench = "g_tb",
       .files = {{"hdl/a/util.vhd", util_declaration(10)},
                 {"hdl/a/util_body.vhd", function_body("util", "g", 1)},
                 {"hdl/b/util_extra.vhd",
                  util_declaration(20) +
                      "package extra is\n  constant E : integer := 2;\nend package;\n"},
                 {"hdl/b/util_body.vhd", function_body("util", "g", 9)},
                 {"bench/g_tb.vhd",
                  reporting_entity("g_tb",
                                   "g is \" & integer'image(g) & \", k is \" & integer'image(K) "
                                   "& \", e is \" & integer'image(E) & \"",
                                   "use work.util.all;\nuse work.extra.all;\n")}},
       .expected = {.outputs = {"g is 1, k is 10, e is 2"},
                    .absent = {"g is 9", "k is 20"},
                    .allowed = {left_out_line("hdl/b/util_body.vhd", "package body util",
                                              "hdl/a/util_body.vhd")},
                    .before = {{"hdl/b/util_extra.vhd", "hdl/a/util.vhd"},
                               {"hdl/a/util.vhd", "hdl/a/util_body.vhd"}},
                    .left_out = {"hdl/b/util_body.vhd"}}},
      // A vendored bench file that also declares a package: the user's copy keeps its entity and
      // its architecture in files of their own, and that architecture is the one that runs.
      {.what = "the user's bench with its architecture apart, the vendored file needed",
       .bench = "s_tb",
       .files = {{"hdl/vendor/s_tb.vhd",
                  s_pkg + reporting_entity("s_tb", "s_tb of hdl/vendor", "use work.s_pkg.all;\n")},
                 {"bench/s_tb.vhd", "use work.s_pkg.all;\nentity s_tb is\nend entity;\n"},
                 {"bench/s_tb_sim.vhd",
                  "use work.s_pkg.all;\n" +
                      architecture("sim", "s_tb",
                                   "s_tb of bench with \" & integer'image(S) & \"")}},
       .expected = {.outputs = {"s_tb of bench with 5"},
                    .absent = {"s_tb of hdl/vendor"},
                    .before = {{"hdl/vendor/s_tb.vhd", "bench/s_tb.vhd"},
                               {"bench/s_tb.vhd", "bench/s_tb_sim.vhd"}}}},
      {.what = "the same with the user's architecture renamed",
       .bench = "s_tb",
       .files = {{"hdl/vendor/s_tb.vhd",
                  s_pkg + reporting_entity("s_tb", "s_tb of hdl/vendor", "use work.s_pkg.all;\n")},
                 {"bench/s_tb.vhd", "use work.s_pkg.all;\nentity s_tb is\nend entity;\n"},
                 {"bench/s_tb_edited.vhd",
                  "use work.s_pkg.all;\n" +
                      architecture("edited", "s_tb",
                                   "s_tb edited with \" & integer'image(S) & \"")}},
       .expected = {.outputs = {"s_tb edited with 5"},
                    .absent = {"s_tb of hdl/vendor"},
                    .before = {{"hdl/vendor/s_tb.vhd", "bench/s_tb.vhd"},
                               {"bench/s_tb.vhd", "bench/s_tb_edited.vhd"}}}},
      // Both copies needed for more than the package: the first choice (a's, by the design
      // order) cannot stand, since b's package uses b's copy; b's copy can, analysed after a's
      // file. Nothing under `bench`, so nothing to say.
      {.what = "a package in two files each needed for more, one using its own copy",
       .bench = "w4_tb",
       .files = {{"hdl/w4/a.vhd",
                  "package util is\n  constant U : integer := 1;\nend package;\n"
                  "package a_pkg is\n  constant A : integer := 10;\nend package;\n"},
                 {"hdl/w4/b.vhd",
                  "package util is\n  constant U : integer := 2;\nend package;\n"
                  "use work.util.all;\npackage b_pkg is\n  constant B : integer := U * 100;\n"
                  "end package;\n"},
                 {"bench/w4_tb.vhd",
                  reporting_entity(
                      "w4_tb",
                      "u is \" & integer'image(U) & \", a is \" & integer'image(A) "
                      "& \", b is \" & integer'image(B) & \"",
                      "use work.util.all;\nuse work.a_pkg.all;\nuse work.b_pkg.all;\n")}},
       .expected = {.outputs = {"u is 2, a is 10, b is 200"},
                    .before = {{"hdl/w4/a.vhd", "hdl/w4/b.vhd"}}}},
      // A verification library's package made by instantiating a generic one, beside variant
      // files of an older package nothing uses, each with its own body: no copy of anything
      // the run uses, so nothing to say.
      {.what = "variant files of a package nothing uses",
       .bench = "mem_tb",
       .files = {{"hdl/osvvm/MemoryGenericPkg.vhd", memory_generic_pkg},
                 {"hdl/osvvm/MemoryPkg.vhd",
                  "-- MemoryPkg: the memory model with 32-bit words.\n"
                  "package MemoryPkg is new work.MemoryGenericPkg generic map (WIDTH => 32);\n"},
                 {"hdl/osvvm/deprecated/MemoryPkg_orig_c.vhd",
                  "-- MemoryPkg_orig: MemoryPkg before MemoryGenericPkg, for most simulators.\n" +
                      function_package("MemoryPkg_orig", "width_of") +
                      function_body("MemoryPkg_orig", "width_of", 16)},
                 {"hdl/osvvm/deprecated/MemoryPkg_orig_xilinx.vhd",
                  "-- MemoryPkg_orig: MemoryPkg before MemoryGenericPkg, for Xilinx's.\n" +
                      function_package("MemoryPkg_orig", "width_of") +
                      function_body("MemoryPkg_orig", "width_of", 18)},
                 {"bench/mem_tb.vhd", mem_tb}},
       .expected = {.outputs = {"words of 32 bits"},
                    .before = {{"hdl/osvvm/MemoryGenericPkg.vhd", "hdl/osvvm/MemoryPkg.vhd"}},
                    .left_out = {"MemoryPkg_orig"}}},
      // The same library with variants of the package the bench uses too, instances of the
      // generic package for other simulators: one line names them both.
      {.what = "variant files of the package the bench uses",
       .bench = "mem_tb",
       .files = {{"hdl/osvvm/MemoryGenericPkg.vhd", memory_generic_pkg},
                 {"hdl/osvvm/MemoryPkg.vhd",
                  "package MemoryPkg is new work.MemoryGenericPkg generic map (WIDTH => 32);\n"},
                 {"hdl/osvvm/MemoryPkg_c.vhd",
                  "package MemoryPkg is new work.MemoryGenericPkg generic map (WIDTH => 16);\n"},
                 {"hdl/osvvm/MemoryPkg_xilinx.vhd",
                  "package MemoryPkg is new work.MemoryGenericPkg generic map (WIDTH => 18);\n"},
                 {"hdl/osvvm/MemoryPkg_orig_c.vhd",
                  function_package("MemoryPkg_orig", "width_of") +
                      function_body("MemoryPkg_orig", "width_of", 16)},
                 {"hdl/osvvm/MemoryPkg_orig_xilinx.vhd",
                  function_package("MemoryPkg_orig", "width_of") +
                      function_body("MemoryPkg_orig", "width_of", 18)},
                 {"bench/mem_tb.vhd", mem_tb}},
       .expected = {.outputs = {"words of 32 bits"},
                    .warnings = {others_line("package MemoryPkg", "hdl/osvvm/MemoryPkg.vhd",
                                             {"hdl/osvvm/MemoryPkg_c.vhd",
                                              "hdl/osvvm/MemoryPkg_xilinx.vhd"})},
                    .left_out = {"MemoryPkg_orig", "MemoryPkg_c", "MemoryPkg_xilinx"}}},
      // Another architecture of the bench's entity in vendored code, for a board whose library
      // this workspace lacks: the bench's file has its architecture, so that one is not needed.
      {.what = "a board architecture of the bench's entity in vendored code",
       .bench = "x_tb",
       .files = {{"bench/x_tb.vhd", reporting_entity("x_tb", "x_tb sim runs")},
                 {"hdl/board/x_tb_board.vhd",
                  "library unisim;\nuse unisim.vcomponents.all;\n"
                  "architecture board of x_tb is\nbegin\nend architecture;\n"}},
       .expected = {.outputs = {"x_tb sim runs"}, .left_out = {"x_tb_board.vhd"}}},
      // A harness copied to bench/uart beside the whole vendored code base it came from, whose
      // other harnesses' test controls read a generic the uart's lacks: the test cases beside
      // the copied test control come along, no other harness's.
      {.what = "a copied harness beside the vendored code base with other harnesses",
       .bench = "h_tb",
       .files = uart,
       .expected = uart_expected},
      // Two test controls under `bench`, the other harness's sorted first: the one beside the
      // bench is used, and the other harness (with its bench) keeps its folder, left out without a
      // word.
      {.what = "a unit of another harness under bench",
       .bench = "h_tb",
       .files = {{"bench/uart/h_tb.vhd",
                  "entity h_tb is\nend entity;\narchitecture sim of h_tb is\nbegin\n"
                  "  tc : entity work.ctl;\nend architecture;\n"},
                 {"bench/uart/ctl.vhd", "entity ctl is\nend entity;\n" +
                                            architecture("uart", "ctl", "ctl of bench/uart")},
                 {"bench/a_axi/ctl.vhd",
                  "entity ctl is\n  generic (num_uarts : integer := 2);\nend entity;\n" +
                      architecture("axi", "ctl",
                                   "ctl of bench/a_axi with \" & integer'image(num_uarts) & "
                                   "\"")},
                 {"bench/a_axi/axi_tb.vhd", reporting_entity("axi_tb", "axi_tb runs")}},
       .expected = {.outputs = {"ctl of bench/uart"},
                    .absent = {"ctl of bench/a_axi"},
                    .left_out = {"a_axi/ctl.vhd"}}},
      // Each pipe needs its own stage, and the bench needs both pipes: whichever stage is
      // analysed last replaces the other under the other's pipe. The first choice, named first,
      // is the nearer file: the one in the bench's own folder, though the other sorts first.
      {.what = "two needed files each using their own copy of an entity",
       .bench = "st_tb",
       .files = {{"bench/aa/pipe_a.vhd", stage_a},
                 {"bench/zz/deep/pipe_b.vhd", stage_b},
                 {"bench/zz/st_tb.vhd",
                  "entity st_tb is\nend entity;\narchitecture sim of st_tb is\nbegin\n"
                  "  a : entity work.pipe_a;\n  b : entity work.pipe_b;\nend architecture;\n"}},
       .expected = {.error = "Testbench error: entity stage is declared in both " + root() +
                             "/bench/zz/deep/pipe_b.vhd (needed for entity stage, architecture "
                             "rtl of stage, entity pipe_b, architecture rtl of pipe_b) and " +
                             root() +
                             "/bench/aa/pipe_a.vhd (needed for entity pipe_a, architecture rtl "
                             "of pipe_a); analysed into one library, one replaces the other, and "
                             "no order of analysis keeps the one taken\n"}},
      // A vendored file bundling its own fifo_pkg, which only its fifo_extra uses, beside the
      // fifo_util the bench uses; a copy of fifo_pkg sorting first needs a vendor library that
      // is not installed. Nothing needs that copy: the vendored file's own runs.
      {.what = "a package only a unit the run does not use uses",
       .bench = "fo_tb",
       .files = {{"hdl/lib/fifo_pkg.vhd",
                  "library unisim;\nuse unisim.vcomponents.all;\n"
                  "package fifo_pkg is\n  constant DEPTH : integer := 32;\nend package;\n"},
                 {"hdl/vendor/fifo.vhd",
                  "package fifo_pkg is\n  constant DEPTH : integer := 16;\nend package;\n"
                  "package fifo_util is\n  constant WIDTH : integer := 8;\nend package;\n"
                  "use work.fifo_pkg.all;\npackage fifo_extra is\n"
                  "  constant D2 : integer := 2 * DEPTH;\nend package;\n"},
                 {"bench/fo_tb.vhd",
                  reporting_entity("fo_tb", "width is \" & integer'image(WIDTH) & \"",
                                   "use work.fifo_util.all;\n")}},
       .expected = {.outputs = {"width is 8"}, .left_out = {"hdl/lib/"}}},
  };
  for (const Layout& row : rows) expect_layout(row);
}

// Where the nearest copies cannot all stand, the run takes the combination of copies that does,
// keeping the user's copies: GHDL runs the user's code, where resolving each conflict in turn by
// the next copy of its unit ran a vendor's, or refused the bench.
TEST_F(Copies, TheCombinationOfCopiesThatStandsRunsTheUsersCode) {
  auto constant_package = [](const std::string& name, const std::string& constant,
                             const std::string& value, const std::string& context = "") {
    return context + "package " + name + " is\n  constant " + constant + " : integer := " + value +
           ";\nend package;\n";
  };
  auto image = [](const std::string& label, const std::string& constant) {
    return label + " is \" & integer'image(" + constant + ") & \"";
  };
  const std::string function_p = function_package("p", "f");
  const std::vector<Layout> rows{
      // The vendored `k` sorting first uses a vendored `a`: taking it would replace the user's
      // `a`. The other vendored `k`, as near, keeps it.
      {.what = "a tie between vendored copies broken to keep the user's copy",
       .bench = "a_tb",
       .files = {{"bench/a.vhd", constant_package("a", "A_VAL", "1")},
                 {"hdl/v1/k.vhd",
                  constant_package("a", "A_VAL", "99") +
                      constant_package("k", "K_VAL", "A_VAL + 1", "use work.a.all;\n")},
                 {"hdl/v2/k.vhd", constant_package("k", "K_VAL", "2")},
                 {"bench/a_tb.vhd",
                  reporting_entity("a_tb", image("a", "A_VAL") + ", " + image("k", "K_VAL"),
                                   "use work.a.all;\nuse work.k.all;\n")}},
       .expected = {.outputs = {"a is 1, k is 2"},
                    .absent = {"a is 99"},
                    .warnings = {left_out_line("hdl/v1/k.vhd", "package a", "bench/a.vhd")},
                    .allowed = {left_out_line("hdl/v1/k.vhd", "package k", "hdl/v2/k.vhd")},
                    .left_out = {"hdl/v1/"}}},
      // The same where a unit of the user's file uses the user's `a`: no copy of `a` but the
      // user's can stand, and the run was refused.
      {.what = "the same with the user's own unit using that copy",
       .bench = "a_tb",
       .files = {{"bench/a.vhd",
                  constant_package("a", "A_VAL", "1") +
                      constant_package("au", "AU_VAL", "A_VAL + 10", "use work.a.all;\n")},
                 {"hdl/v1/k.vhd",
                  constant_package("a", "A_VAL", "99") +
                      constant_package("k", "K_VAL", "A_VAL + 1", "use work.a.all;\n")},
                 {"hdl/v2/k.vhd", constant_package("k", "K_VAL", "2")},
                 {"bench/a_tb.vhd",
                  reporting_entity("a_tb",
                                   image("a", "A_VAL") + ", " + image("au", "AU_VAL") + ", " +
                                       image("k", "K_VAL"),
                                   "use work.a.all;\nuse work.au.all;\nuse work.k.all;\n")}},
       .expected = {.outputs = {"a is 1, au is 11, k is 2"},
                    .absent = {"a is 99"},
                    .warnings = {left_out_line("hdl/v1/k.vhd", "package a", "bench/a.vhd")},
                    .allowed = {left_out_line("hdl/v1/k.vhd", "package k", "hdl/v2/k.vhd")},
                    .left_out = {"hdl/v1/"}}},
      // g.vhd, the first copy of x, loses the user's y that its x uses; h.vhd, needed for w,
      // loses x that its w uses. Taking x from h.vhd leaves g.vhd unneeded and the user's y runs.
      {.what = "two conflicts at once, resolved by the one move that makes the other's file "
               "unneeded",
       .bench = "y_tb",
       .files = {{"bench/y/y.vhd", constant_package("y", "Y_VAL", "1")},
                 {"hdl/a/g.vhd",
                  constant_package("y", "Y_VAL", "50") +
                      constant_package("x", "X_VAL", "Y_VAL + 1", "use work.y.all;\n")},
                 {"hdl/b/h.vhd",
                  constant_package("x", "X_VAL", "7") +
                      constant_package("w", "W_VAL", "X_VAL + 1", "use work.x.all;\n")},
                 {"bench/y/y_tb.vhd",
                  reporting_entity(
                      "y_tb",
                      image("y", "Y_VAL") + ", " + image("x", "X_VAL") + ", " + image("w", "W_VAL"),
                      "use work.x.all;\nuse work.y.all;\nuse work.w.all;\n")}},
       .expected = {.outputs = {"y is 1, x is 7, w is 8"},
                    .absent = {"y is 50"},
                    .warnings = {left_out_line("hdl/a/g.vhd", "package x", "hdl/b/h.vhd")},
                    .allowed = {left_out_line("hdl/a/g.vhd", "package y", "bench/y/y.vhd")},
                    .left_out = {"hdl/a/g.vhd"}}},
      // p.vhd and p_z.vhd need each other's units and both declare p with its body; a variant
      // body sorts between them. p comes from p_z.vhd, and its body with it.
      {.what = "a package moved to another copy runs with that copy's body",
       .bench = "pz_tb",
       .files = {{"hdl/a/p.vhd",
                  constant_package("r", "R", "3") + function_p + function_body("p", "f", 1)},
                 {"hdl/a/p_variant.vhd", function_body("p", "f", 666)},
                 {"hdl/b/p_z.vhd", function_p + function_body("p", "f", 2) +
                                       constant_package("z", "Z", "R", "use work.r.all;\n")},
                 {"bench/pz_tb.vhd",
                  reporting_entity("pz_tb", image("f", "f") + ", " + image("z", "Z"),
                                   "use work.p.all;\nuse work.z.all;\n")}},
       .expected = {.outputs = {"f is 2, z is 3"},
                    .absent = {"f is 1,", "f is 666"},
                    .allowed = {left_out_line("hdl/a/p_variant.vhd", "package body p",
                                              "hdl/b/p_z.vhd")},
                    .before = {{"hdl/a/p.vhd", "hdl/b/p_z.vhd"}},
                    .left_out = {"p_variant.vhd"}}},
      // Taking k1 from 2.vhd closes a cycle; taking it from 3.vhd, needed for b_pkg anyway,
      // leaves 2.vhd unneeded. The run was refused.
      {.what = "a unit taken from a file needed anyway, where the nearest copy closes a cycle",
       .bench = "k_tb",
       .files = {{"hdl/k/1.vhd",
                  constant_package("k2", "K2", "2") +
                      constant_package("c_pkg", "C", "K2 + 1", "use work.k2.all;\n")},
                 {"hdl/k/2.vhd",
                  constant_package("k1", "K1", "100") + constant_package("k2", "K2", "200")},
                 {"hdl/k/3.vhd",
                  constant_package("k1", "K1", "1") +
                      constant_package("b_pkg", "B", "C + 1", "use work.c_pkg.all;\n")},
                 {"bench/k_tb.vhd",
                  reporting_entity(
                      "k_tb", image("k1", "K1") + ", " + image("k2", "K2") + ", " + image("b", "B"),
                      "use work.k1.all;\nuse work.k2.all;\nuse work.b_pkg.all;\n")}},
       .expected = {.outputs = {"k1 is 1, k2 is 2, b is 4"},
                    .warnings = {left_out_line("hdl/k/2.vhd", "package k1", "hdl/k/3.vhd")},
                    .allowed = {left_out_line("hdl/k/2.vhd", "package k2", "hdl/k/1.vhd")},
                    .left_out = {"hdl/k/2.vhd"}}},
      // u's nearest copy uses w, whose file holds the vendor's v: the user's v (and v_extra
      // using it) cannot stand beside it. The other copy of u, as near, uses nothing: taking it
      // leaves w's file unneeded, where moving v or refusing ran the vendor's code or nothing.
      {.what = "the unit whose copy brings the losing file in moves",
       .bench = "uv_tb",
       .files = {{"hdl/a/u.vhd", constant_package("u", "U", "10", "use work.w.all;\n")},
                 {"hdl/b/u.vhd", constant_package("u", "U", "20")},
                 {"hdl/f.vhd", constant_package("v", "V", "2") +
                                   constant_package("w", "W", "V", "use work.v.all;\n")},
                 {"bench/v.vhd",
                  constant_package("v", "V", "1") +
                      constant_package("v_extra", "VX", "V + 5", "use work.v.all;\n")},
                 {"bench/uv_tb.vhd",
                  reporting_entity(
                      "uv_tb", image("u", "U") + ", " + image("v", "V") + ", " + image("vx", "VX"),
                      "use work.u.all;\nuse work.v.all;\nuse work.v_extra.all;\n")}},
       .expected = {.outputs = {"u is 20, v is 1, vx is 6"},
                    .absent = {"v is 2"},
                    .warnings = {left_out_line("hdl/a/u.vhd", "package u", "hdl/b/u.vhd"),
                                 left_out_line("hdl/f.vhd", "package v", "bench/v.vhd")},
                    .left_out = {"hdl/f.vhd", "hdl/a/"}}},
      // The same two steps up: x's nearest copy uses k, whose file holds the vendor's a.
      {.what = "however far up the chain of needs",
       .bench = "xa_tb",
       .files = {{"bench/a.vhd", constant_package("a", "A", "1")},
                 {"hdl/v/vk.vhd", constant_package("a", "A", "99") +
                                      constant_package("k", "K", "A", "use work.a.all;\n")},
                 {"hdl/g/x.vhd", constant_package("x", "X", "K", "use work.k.all;\n")},
                 {"hdl/h/x.vhd", constant_package("x", "X", "7")},
                 {"bench/xa_tb.vhd",
                  reporting_entity("xa_tb", image("x", "X") + ", " + image("a", "A"),
                                   "use work.x.all;\nuse work.a.all;\n")}},
       .expected = {.outputs = {"x is 7, a is 1"},
                    .absent = {"a is 99"},
                    .warnings = {left_out_line("hdl/g/x.vhd", "package x", "hdl/h/x.vhd"),
                                 left_out_line("hdl/v/vk.vhd", "package a", "bench/a.vhd")},
                    .left_out = {"hdl/v/", "hdl/g/"}}},
      // The nearest copies need each other and lose nothing: m1.vhd gives m, and its o uses n;
      // n.vhd gives n, using m. The next copy of m leaves m1.vhd unneeded.
      {.what = "files needing each other, no copy lost between them",
       .bench = "mn_tb",
       .files = {{"hdl/mn/m1.vhd", constant_package("m", "M", "99") +
                                       constant_package("o", "O", "N", "use work.n.all;\n")},
                 {"hdl/mn/m2.vhd", constant_package("m", "M", "3")},
                 {"hdl/mn/n.vhd", constant_package("n", "N", "M + 1", "use work.m.all;\n")},
                 {"bench/mn_tb.vhd",
                  reporting_entity("mn_tb", image("m", "M") + ", " + image("n", "N"),
                                   "use work.m.all;\nuse work.n.all;\n")}},
       .expected = {.outputs = {"m is 3, n is 4"},
                    .absent = {"m is 99"},
                    .warnings = {left_out_line("hdl/mn/m1.vhd", "package m", "hdl/mn/m2.vhd")},
                    .left_out = {"hdl/mn/m1.vhd"}}},
  };
  for (const Layout& row : rows) expect_layout(row);

  // The user's u uses w; k1 uses the vendor's u beside it; w's file holds the vendor's v, beside
  // the user's. k1 keeps only the vendor's u, which needs no w, so the user's v runs: whatever the
  // order of the bench's use clauses, which once decided which conflict was resolved first.
  const Files order_files{
      {"bench/o/u.vhd", constant_package("u", "U", "1", "use work.w.all;\n")},
      {"hdl/o/f1.vhd",
       constant_package("u", "U", "2") + constant_package("k1", "K1", "U", "use work.u.all;\n")},
      {"hdl/o/f2.vhd",
       constant_package("v", "V", "2") + constant_package("w", "W", "V", "use work.v.all;\n")},
      {"bench/o/v.vhd", constant_package("v", "V", "1")}};
  for (const std::string clauses : {"use work.u.all;\nuse work.v.all;\nuse work.k1.all;\n",
                                    "use work.k1.all;\nuse work.v.all;\nuse work.u.all;\n"}) {
    SCOPED_TRACE(clauses);
    Files files = order_files;
    files.emplace_back("bench/o/o_tb.vhd",
                       reporting_entity("o_tb", image("u", "U") + ", " + image("v", "V"), clauses));
    expect_layout(
        {.what = "the order of use clauses decides nothing",
         .bench = "o_tb",
         .files = files,
         .expected = {.outputs = {"u is 2, v is 1"},
                      .absent = {"v is 2"},
                      .warnings = {left_out_line("hdl/o/f2.vhd", "package v", "bench/o/v.vhd"),
                                   left_out_with_reason("bench/o/u.vhd", "package u",
                                                        "hdl/o/f1.vhd", "package k1")},
                      .left_out = {"hdl/o/f2.vhd"}}});
  }
}

// Analysing a copy leaves every unit analysed against the one it replaces obsolete, and GHDL
// refuses a unit naming an obsolete one ("p0 is obsoleted by p1") whether the run uses it or not:
// the run takes the copies whose order GHDL accepts, whatever the order of the use clauses, or
// refuses naming the unit built on the copy replaced.
TEST_F(Copies, NoUnitIsAnalysedAgainstOneBuiltOnAReplacedCopy) {
  auto constant_package = [](const std::string& name, const std::string& value,
                             const std::string& uses = "") {
    return (uses.empty() ? "" : "use work." + uses + ".all;\n") + "package " + name +
           " is\n  constant " + name + "_k : integer := " + value + ";\nend package;\n";
  };
  auto image = [](const std::string& name) {
    return name + "=\" & integer'image(" + name + "_k) & \"";
  };
  // hdl/b.vhd's p2 (used) follows the user's p1, and its p3 names the vendor's p0, built on the
  // vendor's p1 that the user's would replace: only the vendor's p1 stands.
  const Files vendor{
      {"hdl/s/a.vhd", constant_package("p1", "100") + constant_package("p0", "p1_k + 1", "p1")},
      {"hdl/s/b.vhd",
       constant_package("p2", "p1_k + 10", "p1") + constant_package("p3", "p0_k", "p0")}};
  // The vendor's files, the user's p1.vhd and the bench using `first` and p2.
  auto with_users = [&](const std::string& p1_file, const std::string& first) {
    Files files = vendor;
    files.emplace_back("bench/s/p1.vhd", p1_file);
    files.emplace_back("bench/s/s_tb.vhd",
                       reporting_entity("s_tb", image(first) + " " + image("p2"),
                                        "use work." + first + ".all;\nuse work.p2.all;\n"));
    return files;
  };
  expect_layout({.what = "the vendor's copy stands where the user's cannot",
                 .bench = "s_tb",
                 .files = with_users(constant_package("p1", "1"), "p1"),
                 .expected = {.outputs = {"p1=100 p2=110"},
                              .warnings = {left_out_with_reason("bench/s/p1.vhd", "package p1",
                                                                "hdl/s/a.vhd", "package p0")}}});
  // The user's p1 beside the user's p4 using it: no choice stands.
  const Files none =
      with_users(constant_package("p1", "1") + constant_package("p4", "p1_k", "p1"), "p4");
  expect_layout(
      {.what = "no choice stands",
       .bench = "s_tb",
       .files = none,
       .expected = {.error = "Testbench error: package p1 is declared in both " + root() +
                             "/bench/s/p1.vhd (needed for package p1, package p4) and " + root() +
                             "/hdl/s/a.vhd (needed for package p0); analysed into one library, "
                             "one replaces the other, and no order of analysis keeps the one "
                             "taken: package p0 in " +
                             root() + "/hdl/s/a.vhd is built on the one replaced, and " + root() +
                             "/hdl/s/b.vhd needs it for package p3\n"}});
  // The user's p1 beside p5 (naming p0); the vendor's p0 and p1 (naming it); bench/common's p0
  // beside p3 (naming p1), and p6 (naming p0). The vendor's file goes first for p5, never for p3:
  // whatever the order of the clauses, the user's p1 runs.
  const Files shared{
      {"hdl/s/f1.vhd", constant_package("p0", "0") + constant_package("p1", "p0_k + 1", "p0")},
      {"bench/x/f2.vhd", constant_package("p1", "11") + constant_package("p5", "p0_k + 5", "p0")},
      {"bench/common/f0.vhd",
       constant_package("p0", "0") + constant_package("p3", "p1_k + 3", "p1")},
      {"bench/common/f4.vhd", constant_package("p6", "p0_k + 60", "p0")},
      {"bench/x/f9.vhd", constant_package("p7", "70")}};
  for (const std::string clauses : {"use work.p1.all;\nuse work.p6.all;\nuse work.p7.all;\n",
                                    "use work.p7.all;\nuse work.p6.all;\nuse work.p1.all;\n"}) {
    SCOPED_TRACE(clauses);
    Files files = shared;
    files.emplace_back(
        "bench/x/x_tb.vhd",
        reporting_entity("x_tb", image("p1") + " " + image("p6") + " " + image("p7"), clauses));
    expect_layout({.what = "the order of the use clauses decides nothing",
                   .bench = "x_tb",
                   .files = files,
                   .expected = {.outputs = {"p1=11 p6=60 p7=70"},
                                .before = {{"hdl/s/f1.vhd", "bench/x/f2.vhd"},
                                           {"bench/x/f2.vhd", "bench/common/f0.vhd"}}}});
  }
}

// What a copy brings and what runs: a package that needs no body runs as the copy taken, the
// user's architectures run where the bench binds an entity by default, a file brought for other
// units never silently binds another architecture, and a component instance runs the design's own
// entity of its name, or refuses the run where two designs each need their own.
TEST_F(Copies, BodiesArchitecturesAndComponentsRunAsTheUserAndVhdlPutThem) {
  // A bench reporting `says` (a string expression's inside) that instantiates `instance`.
  auto bench = [](const std::string& tb, const std::string& context, const std::string& says,
                  const std::string& instance = "") {
    return context + "entity " + tb + " is\nend entity;\narchitecture sim of " + tb +
           " is\nbegin\n" + instance + "  process\n  begin\n    wait for 1 ns;\n    report \"" +
           says + "\";\n    wait;\n  end process;\nend architecture;\n";
  };
  const std::string k_tb = bench("k_tb", "use work.p.all;\n", "k is \" & integer'image(K) & \"");
  const std::string generic_g =
      "package g is\n  generic (N : integer);\n  function f return integer;\nend package;\n"
      "package body g is\n  function f return integer is\n  begin\n    return N;\n"
      "  end function;\nend package body;\n";
  const std::string f_tb = bench("f_tb", "use work.p.all;\n", "f is \" & integer'image(f) & \"");
  const std::string plain_p = function_package("p", "f") + function_body("p", "f", 16);
  const std::string dut_tb = bench("d_tb", "", "bench done", "  u : entity work.dut;\n");
  const std::string vendor_dut =
      "entity dut is\nend entity;\n" + architecture("rtl", "dut", "vendor rtl");
  // Each pipe instantiates its own stage through a component.
  auto pipe = [](const std::string& name, const std::string& ports, const std::string& map) {
    return "entity stage is\n  port (" + ports + ");\nend entity;\n" +
           architecture("rtl", "stage", "stage of " + name) + "entity " + name +
           " is\nend entity;\narchitecture rtl of " + name +
           " is\n  component stage is\n    port (" + ports +
           ");\n  end component;\nbegin\n  s : stage port map (" + map + ");\nend architecture;\n";
  };
  const std::string pipes_tb =
      bench("st_tb", "", "pipes done", "  a : entity work.pipe_a;\n  b : entity work.pipe_b;\n");
  auto pipes_refused = [&](const std::string& b_file) {
    return "Testbench error: entity stage is declared in both " + root() +
           "/hdl/pa/pipe_a.vhd (needed for entity stage, architecture rtl of stage, entity pipe_a, "
           "architecture rtl of pipe_a) and " +
           root() + "/" + b_file +
           " (needed for entity pipe_b, architecture rtl of pipe_b); analysed into one library, "
           "one replaces the other, and no order of analysis keeps the one taken\n";
  };

  const std::vector<Layout> rows{
      {.what = "the user's package of constants, beside a vendored copy with a body",
       .bench = "k_tb",
       .files = {{"bench/p.vhd", "package p is\n  constant K : integer := 3;\nend package;\n"},
                 {"hdl/vendor/p.vhd",
                  "package p is\n  constant K : integer := 9;\n  function f return integer;\n"
                  "end package;\n" +
                      function_body("p", "f", 1)},
                 {"bench/k_tb.vhd", k_tb}},
       .expected = {.outputs = {"k is 3"},
                    .absent = {"k is 9"},
                    .warnings = {left_out_line("hdl/vendor/p.vhd", "package p", "bench/p.vhd")},
                    .left_out = {"hdl/vendor/p.vhd"}}},
      {.what = "a generic package's instance, beside a plain variant with its body",
       .bench = "f_tb",
       .files = {{"hdl/vl/g.vhd", generic_g},
                 {"hdl/vl/p.vhd", "package p is new work.g generic map (N => 5);\n"},
                 {"hdl/vl/p_c.vhd", plain_p},
                 {"bench/f_tb.vhd", f_tb}},
       .expected = {.outputs = {"f is 5"},
                    .absent = {"f is 16"},
                    .warnings = {left_out_line("hdl/vl/p_c.vhd", "package p", "hdl/vl/p.vhd")},
                    .before = {{"hdl/vl/g.vhd", "hdl/vl/p.vhd"}},
                    .left_out = {"p_c.vhd"}}},
      {.what = "the user's edited instance",
       .bench = "f_tb",
       .files = {{"hdl/vl/g.vhd", generic_g},
                 {"hdl/vl/p.vhd", "package p is new work.g generic map (N => 5);\n"},
                 {"hdl/vl/p_c.vhd", plain_p},
                 {"bench/p.vhd", "package p is new work.g generic map (N => 7);\n"},
                 {"bench/f_tb.vhd", f_tb}},
       .expected = {.outputs = {"f is 7"},
                    .absent = {"f is 5", "f is 16"},
                    .warnings = {others_line("package p", "bench/p.vhd",
                                             {"hdl/vl/p.vhd", "hdl/vl/p_c.vhd"})},
                    .before = {{"hdl/vl/g.vhd", "bench/p.vhd"}},
                    .left_out = {"hdl/vl/p"}}},
      {.what = "the architecture beside the entity, not a board's needing a missing library",
       .bench = "d_tb",
       .files = {{"hdl/boards/x/dut_board.vhd", "library unisim;\nuse unisim.vcomponents.all;\n" +
                                                    architecture("board", "dut", "board runs")},
                 {"hdl/lib/dut.vhd", "entity dut is\nend entity;\n"},
                 {"hdl/lib/dut_rtl.vhd", architecture("rtl", "dut", "lib rtl")},
                 {"bench/d_tb.vhd", dut_tb}},
       .expected = {.outputs = {"lib rtl", "bench done"}, .left_out = {"dut_board"}}},
      {.what = "the same, named",
       .bench = "d_tb",
       .files = {{"hdl/boards/x/dut_board.vhd", "library unisim;\nuse unisim.vcomponents.all;\n" +
                                                    architecture("board", "dut", "board runs")},
                 {"hdl/lib/dut.vhd", "entity dut is\nend entity;\n"},
                 {"hdl/lib/dut_rtl.vhd", architecture("rtl", "dut", "lib rtl")},
                 {"bench/d_tb.vhd",
                  bench("d_tb", "", "bench done", "  u : entity work.dut(rtl);\n")}},
       .expected = {.outputs = {"lib rtl", "bench done"}, .left_out = {"dut_board"}}},
      {.what = "the user's edited rtl alone beside the bench",
       .bench = "d_tb",
       .files = {{"hdl/vendor/dut.vhd", vendor_dut},
                 {"bench/dut_rtl.vhd", architecture("rtl", "dut", "user rtl")},
                 {"bench/d_tb.vhd", dut_tb}},
       .expected = {.outputs = {"user rtl"},
                    .absent = {"vendor rtl"},
                    .before = {{"hdl/vendor/dut.vhd", "bench/dut_rtl.vhd"}}}},
      {.what = "the user's edited rtl, named",
       .bench = "d_tb",
       .files = {{"hdl/vendor/dut.vhd", vendor_dut},
                 {"bench/dut_rtl.vhd", architecture("rtl", "dut", "user rtl")},
                 {"bench/d_tb.vhd",
                  bench("d_tb", "", "bench done", "  u : entity work.dut(rtl);\n")}},
       .expected = {.outputs = {"user rtl"},
                    .absent = {"vendor rtl"},
                    .before = {{"hdl/vendor/dut.vhd", "bench/dut_rtl.vhd"}}}},
      {.what = "the user's own architecture beside the bench, unnamed",
       .bench = "d_tb",
       .files = {{"hdl/vendor/dut.vhd", vendor_dut},
                 {"bench/dut_edited.vhd", architecture("edited", "dut", "user edited")},
                 {"bench/d_tb.vhd", dut_tb}},
       .expected = {.outputs = {"user edited"},
                    .absent = {"vendor rtl"},
                    .before = {{"hdl/vendor/dut.vhd", "bench/dut_edited.vhd"}}}},
      {.what = "a package's file bringing another architecture goes first",
       .bench = "d_tb",
       .files = {{"hdl/am/models.vhd",
                  "package models is\n  constant M : integer := 1;\nend package;\n" +
                      architecture("model", "dut", "vendor model")},
                 {"hdl/cd/dut.vhd", "entity dut is\nend entity;\n"},
                 {"hdl/cd/dut_rtl.vhd", architecture("rtl", "dut", "lib rtl")},
                 {"bench/d_tb.vhd",
                  bench("d_tb", "use work.models.all;\n", "m is \" & integer'image(M) & \"",
                        "  u : entity work.dut;\n")}},
       .expected = {.outputs = {"lib rtl", "m is 1"},
                    .absent = {"vendor model"},
                    .before = {{"hdl/am/models.vhd", "hdl/cd/dut_rtl.vhd"}}}},
      // With the entity and its architecture in one file, the other file needs that one first:
      // no order puts the architecture taken last, and the run says so.
      {.what = "another architecture that no order can put first is named",
       .bench = "d_tb",
       .files = {{"hdl/cm/models.vhd",
                  "package models is\n  constant M : integer := 1;\nend package;\n" +
                      architecture("model", "dut", "vendor model")},
                 {"hdl/cd/dut.vhd",
                  "entity dut is\nend entity;\n" + architecture("rtl", "dut", "lib rtl")},
                 {"bench/d_tb.vhd",
                  bench("d_tb", "use work.models.all;\n", "m is \" & integer'image(M) & \"",
                        "  u : entity work.dut;\n")}},
       .expected =
           {.outputs = {"m is 1"},
            .warnings = {"warning: " + root() +
                         "/hdl/cm/models.vhd, analysed for what else it declares, comes "
                         "after " +
                         root() +
                         "/hdl/cd/dut.vhd: instances of dut that name no architecture "
                         "run its architecture model instead of the one declared there\n"}}},
      {.what = "the design's own stage, bound through a component",
       .bench = "st_tb",
       .files = {{"hdl/aa/other/stage.vhd",
                  "entity stage is\n  port (y : out integer);\nend entity;\n" +
                      architecture("other", "stage", "other module's stage")},
                 {"hdl/dsp/dsp.vhd",
                  "entity stage is\n  port (x : in bit);\nend entity;\n" +
                      architecture("rtl", "stage", "dsp's stage") +
                      "entity dsp is\nend entity;\narchitecture rtl of dsp is\n"
                      "  component stage is\n    port (x : in bit);\n  end component;\nbegin\n"
                      "  s : stage port map (x => '1');\nend architecture;\n"},
                 {"bench/st_tb.vhd", bench("st_tb", "", "dsp done", "  u : entity work.dsp;\n")}},
       .expected = {.outputs = {"dsp's stage", "dsp done"},
                    .absent = {"other module's stage"},
                    .warnings = {left_out_line("hdl/aa/other/stage.vhd", "entity stage",
                                               "hdl/dsp/dsp.vhd")},
                    .left_out = {"hdl/aa/other"}}},
      {.what = "two designs each binding their own stage through a component, ports agreeing",
       .bench = "st_tb",
       .files = {{"hdl/pa/pipe_a.vhd", pipe("pipe_a", "x : in bit", "x => '1'")},
                 {"hdl/pb/pipe_b.vhd", pipe("pipe_b", "x : in bit", "x => '0'")},
                 {"bench/st_tb.vhd", pipes_tb}},
       .expected = {.error = pipes_refused("hdl/pb/pipe_b.vhd")}},
      {.what = "the same, ports differing",
       .bench = "st_tb",
       .files = {{"hdl/pa/pipe_a.vhd", pipe("pipe_a", "x : in bit", "x => '1'")},
                 {"hdl/pb/pipe_b.vhd", pipe("pipe_b", "v : in integer", "v => 1")},
                 {"bench/st_tb.vhd", pipes_tb}},
       .expected = {.error = pipes_refused("hdl/pb/pipe_b.vhd")}},
  };
  for (const Layout& row : rows) expect_layout(row);
}

// Workspaces of a few hundred files as code bases vendored whole make them, each with a copy of
// some of it under `bench`: every bench runs its own code, and the warnings name only the copies
// of what it uses, in a handful of lines, however many files declare units of the same names.
TEST_F(Copies, LargeVendoredCodeBasesRunTheUsersCopiesWithAFewWarnings) {
  // A verification library with a variant file for each package (another implementation of it,
  // with its body), a chain of five packages each using the one before it.
  {
    SCOPED_TRACE("a verification library with variant files");
    Files files;
    for (int i = 0; i < 60; ++i) {
      const std::string name = fmt::format("vl_pkg{}", i);
      const std::string uses = i % 5 == 0 ? "" : fmt::format("use work.vl_pkg{}.all;\n", i - 1);
      const std::string base = i % 5 == 0 ? "0" : fmt::format("level{}", i - 1);
      files.emplace_back("hdl/vlib/src/" + name + ".vhd",
                         fmt::format("{}package {} is\n  constant level{} : integer := {} + 1;\n"
                                     "  function id return integer;\nend package;\n",
                                     uses, name, i, base));
      files.emplace_back("hdl/vlib/src/" + name + "_body.vhd", function_body(name, "id", i));
      files.emplace_back("hdl/vlib/variants/" + name + "_alt.vhd",
                         fmt::format("{}package {} is\n  constant level{} : integer := 100;\n"
                                     "  function id return integer;\nend package;\n",
                                     uses, name, i) +
                             function_body(name, "id", 1000 + i));
    }
    files.emplace_back("bench/vl_tb.vhd",
                       reporting_entity("vl_tb",
                                        "level \" & integer'image(level7) & \" of id \" & "
                                        "integer'image(id) & \"",
                                        "use work.vl_pkg7.all;\n"));
    write_all(files);
    Expected expected{.outputs = {"level 3 of id 7"}, .left_out = {"hdl/vlib/variants/"}};
    for (int i = 5; i <= 7; ++i) {
      expected.warnings.push_back(left_out_line(
          fmt::format("hdl/vlib/variants/vl_pkg{}_alt.vhd", i), fmt::format("package vl_pkg{}", i),
          fmt::format("hdl/vlib/src/vl_pkg{}.vhd", i)));
      expected.allowed.push_back(left_out_line(fmt::format("hdl/vlib/variants/vl_pkg{}_alt.vhd", i),
                                               fmt::format("package body vl_pkg{}", i),
                                               fmt::format("hdl/vlib/src/vl_pkg{}_body.vhd", i)));
    }
    expect_run("vl_tb", expected);
    remove_all(files);
  }

  // A harness copied to bench/uart beside the whole code base it came from: fourteen harnesses,
  // each with its test control and eight test cases, all but the uart's reading a generic of
  // their own test control.
  {
    SCOPED_TRACE("a harness copied beside a code base of fourteen harnesses");
    Files files = harness("bench/uart", "h_tb", "uart copy", {"tc1", "tc2", "tc3"}, false);
    std::vector<std::string> vendored_ctl;
    Expected expected{
        .outputs = {"uart copy case"},
        .absent = {"vendored", "uarts"},
        .warnings = {left_out_line("hdl/vc/uart/h_tb.vhd", "entity h_tb", "bench/uart/h_tb.vhd")},
        .allowed = {left_out_line("hdl/vc/uart/h_tb.vhd", "architecture sim of h_tb",
                                  "bench/uart/h_tb.vhd")},
        .left_out = {"hdl/vc/"}};
    std::vector<std::string> dirs = {"uart"};
    for (int h = 1; h <= 13; ++h) dirs.push_back(fmt::format("vc{:02}", h));
    std::sort(dirs.begin(), dirs.end());
    for (const std::string& dir : dirs) {
      const bool original = dir == "uart";
      std::vector<std::string> cases;
      for (int n = 1; n <= 8; ++n) cases.push_back(fmt::format("{}{}", original ? "tc" : dir, n));
      for (auto& file : harness("hdl/vc/" + dir, original ? "h_tb" : dir + "_tb", dir + " vendored",
                                cases, !original)) {
        files.push_back(std::move(file));
      }
      vendored_ctl.push_back("hdl/vc/" + dir + "/ctl_e.vhd");
    }
    expected.warnings.push_back(others_line("entity ctl", "bench/uart/ctl_e.vhd", vendored_ctl));
    for (const std::string name : {"tc1", "tc2", "tc3"}) {
      expected.allowed.push_back(left_out_line("hdl/vc/uart/" + name + ".vhd",
                                               "architecture " + name + " of ctl",
                                               "bench/uart/" + name + ".vhd"));
      expected.allowed.push_back(left_out_line("hdl/vc/uart/" + name + ".vhd",
                                               "configuration h_tb_" + name,
                                               "bench/uart/" + name + ".vhd"));
    }
    write_all(files);
    expect_run("h_tb", expected);
    remove_all(files);
  }

  // A code base whose benches are the architectures of one entity `testbench`, each in a file
  // of its own, kept whole under hdl with its design; one bench copied to bench/cb with the
  // entity, and edited.
  {
    SCOPED_TRACE("benches that are architectures of one entity");
    Files files;
    files.emplace_back("hdl/cb/testbench.vhd",
                       "use work.cb_pkg.all;\nentity testbench is\nend entity;\n");
    files.emplace_back("hdl/cb/rtl/cb_pkg.vhd",
                       "package cb_pkg is\n  constant DEPTH : integer := 4;\nend package;\n");
    for (int i = 1; i <= 40; ++i) {
      files.emplace_back(fmt::format("hdl/cb/rtl/unit{}.vhd", i),
                         fmt::format("use work.cb_pkg.all;\nentity unit{0} is\n"
                                     "  port (x : in integer; y : out integer);\nend entity;\n"
                                     "architecture rtl of unit{0} is\nbegin\n"
                                     "  y <= x + {0} * DEPTH;\nend architecture;\n",
                                     i));
    }
    auto test = [](int i, const std::string& says) {
      return fmt::format(
          "architecture t{0} of testbench is\n  signal y : integer;\nbegin\n"
          "  u : entity work.unit{0} port map (x => 1, y => y);\n"
          "  process\n  begin\n    wait for 1 ns;\n"
          "    report \"{1} \" & integer'image(y);\n    wait;\n  end process;\n"
          "end architecture;\n",
          i, says);
    };
    for (int i = 1; i <= 40; ++i) {
      files.emplace_back(fmt::format("hdl/cb/tests/t{}.vhd", i),
                         test(i, fmt::format("vendored test {} gives", i)));
    }
    files.emplace_back("bench/cb/testbench.vhd",
                       "use work.cb_pkg.all;\nentity testbench is\nend entity;\n");
    files.emplace_back("bench/cb/t3.vhd", test(3, "edited test 3 gives"));
    write_all(files);
    expect_run("testbench",
               {.outputs = {"edited test 3 gives 13"},
                .absent = {"vendored test"},
                .warnings = {left_out_line("hdl/cb/testbench.vhd", "entity testbench",
                                           "bench/cb/testbench.vhd")},
                .allowed = {left_out_line("hdl/cb/tests/t3.vhd", "architecture t3 of testbench",
                                          "bench/cb/t3.vhd")},
                .before = {{"hdl/cb/rtl/unit3.vhd", "bench/cb/t3.vhd"},
                           {"bench/cb/testbench.vhd", "bench/cb/t3.vhd"}},
                .left_out = {"hdl/cb/tests/", "hdl/cb/testbench.vhd", "unit4.vhd"}});
    remove_all(files);
  }
}

// Code bases kept whole, a few hundred files each, run what their benches bind: a wrapper naming
// one of sixty benches that are architectures of one entity, beside board architectures of every
// unit for a library the workspace lacks; a DUT whose own `stage` is bound through a component,
// beside other modules' `stage` entities sorting first; a verification library's generic
// packages, their instances and plain variants with bodies, and the user's edited instance.
TEST_F(Copies, CodeBasesKeptWholeRunWhatTheirBenchesBind) {
  {
    SCOPED_TRACE("a wrapper naming one bench of one entity");
    Files files{
        {"hdl/design/pkg.vhd",
         "package cb_pkg is\n  constant DEPTH : integer := 4;\nend package;\n"},
        {"hdl/sim/testbench.vhd", "use work.cb_pkg.all;\nentity testbench is\nend entity;\n"},
        {"bench/w_tb.vhd",
         "entity w_tb is\nend entity;\narchitecture sim of w_tb is\nbegin\n"
         "  u : entity work.testbench(t7);\nend architecture;\n"}};
    for (int i = 1; i <= 60; ++i) {
      files.emplace_back(fmt::format("hdl/design/rtl/unit{}.vhd", i),
                         fmt::format("use work.cb_pkg.all;\nentity unit{0} is\n"
                                     "  port (x : in integer; y : out integer);\nend entity;\n"
                                     "architecture rtl of unit{0} is\nbegin\n"
                                     "  y <= x + {0} * DEPTH;\nend architecture;\n",
                                     i));
      files.emplace_back(fmt::format("hdl/boards/b{}/unit{}_board.vhd", i % 5, i),
                         fmt::format("library unisim;\nuse unisim.vcomponents.all;\n"
                                     "architecture board of unit{} is\nbegin\nend architecture;\n",
                                     i));
      files.emplace_back(
          fmt::format("hdl/sim/tests/t{}.vhd", i),
          fmt::format("architecture t{0} of testbench is\n  signal y : integer;\nbegin\n"
                      "  u : entity work.unit{0} port map (x => 1, y => y);\n"
                      "  process\n  begin\n    wait for 1 ns;\n"
                      "    report \"test {0} gives \" & integer'image(y);\n    wait;\n"
                      "  end process;\nend architecture;\n",
                      i));
    }
    write_all(files);
    expect_run("w_tb", {.outputs = {"test 7 gives 29"},
                        .left_out = {"board", "unit8.vhd", "t8.vhd", "t1.vhd"}});
    // The package, the unit, the entity, its architecture named and the wrapper: nothing else.
    for (const Call& call : calls()) {
      if (call.command() != "-a" || call.library() != "work") continue;
      EXPECT_EQ(std::count_if(call.argv.begin(), call.argv.end(),
                              [](const std::string& arg) { return arg.ends_with(".vhd"); }),
                5);
    }
    remove_all(files);
  }
  {
    // The other modules' stages are theirs: files about designs nothing here elaborates are left
    // out without a word.
    SCOPED_TRACE("a DUT binding its own stage through a component");
    Files files{{"bench/dut_tb.vhd",
                 "entity dut_tb is\nend entity;\narchitecture sim of dut_tb is\n"
                 "begin\n  u : entity work.dut;\nend architecture;\n"},
                {"hdl/zz_dut/dut.vhd",
                 "entity stage is\n  port (x : in bit);\nend entity;\n" +
                     architecture("rtl", "stage", "the dut's own stage") +
                     "entity dut is\nend entity;\narchitecture rtl of dut is\n"
                     "  component stage is\n    port (x : in bit);\n  end component;\nbegin\n"
                     "  s1 : stage port map (x => '1');\n  s2 : stage\n    port map (x => '0');\n"
                     "end architecture;\n"}};
    std::vector<std::string> others;
    for (int m = 0; m < 30; ++m) {
      const std::string module = fmt::format("m{:02}", m);
      others.push_back("hdl/" + module + "/" + module + ".vhd");
      files.emplace_back(
          others.back(),
          "entity stage is\n  port (v : in integer);\nend entity;\n" +
              architecture("rtl", "stage", module + "'s stage") + "entity " + module +
              " is\nend entity;\narchitecture rtl of " + module +
              " is\n  component stage is\n    port (v : in integer);\n  end component;\nbegin\n"
              "  s : stage port map (v => 1);\nend architecture;\n");
    }
    write_all(files);
    expect_run(
        "dut_tb",
        {.outputs = {"the dut's own stage"}, .absent = {"m00's stage"}, .left_out = {"hdl/m"}});
    remove_all(files);
  }
  {
    SCOPED_TRACE("a verification library with generic packages and plain variants");
    Files files;
    std::vector<std::string> variants;
    for (const auto& [name, width] : std::vector<std::pair<std::string, int>>{
             {"Scoreboard", 32}, {"Memory", 16}, {"Fifo", 8}, {"Coverage", 4}}) {
      const std::string store =
          "  function width return integer;\n  type store is protected\n"
          "    procedure push (v : integer);\n    impure function count return integer;\n"
          "  end protected;\nend package;\n";
      const std::string store_body = fmt::format(
          "  type store is protected body\n    variable c : integer := {};\n"
          "    procedure push (v : integer) is begin c := c + 1; end procedure;\n"
          "    impure function count return integer is begin return c; end function;\n"
          "  end protected body;\nend package body;\n",
          0);
      files.emplace_back("hdl/osvvm/" + name + "GenericPkg.vhd",
                         "package " + name + "GenericPkg is\n  generic (N : integer);\n" + store +
                             "package body " + name +
                             "GenericPkg is\n  function width return integer is\n  begin\n"
                             "    return N;\n  end function;\n" +
                             store_body);
      files.emplace_back(
          "hdl/osvvm/" + name + "Pkg_int.vhd",
          fmt::format("package {0}Pkg_int is new work.{0}GenericPkg generic map (N => {1});\n",
                      name, width));
      variants.push_back("hdl/osvvm/" + name + "Pkg_int_c.vhd");
      files.emplace_back(variants.back(), "package " + name + "Pkg_int is\n" + store +
                                              "package body " + name +
                                              "Pkg_int is\n  function width return integer is\n"
                                              "  begin\n    return -1;\n  end function;\n" +
                                              store_body);
    }
    files.emplace_back(
        "bench/sb_tb.vhd",
        "use work.ScoreboardPkg_int.all;\nuse work.MemoryPkg_int.all;\nentity sb_tb is\n"
        "end entity;\narchitecture sim of sb_tb is\nbegin\n  process\n"
        "    variable s : work.ScoreboardPkg_int.store;\n  begin\n    s.push(1);\n"
        "    report \"scoreboard \" & integer'image(work.ScoreboardPkg_int.width) & \" count \" & "
        "integer'image(s.count) & \" memory \" & integer'image(work.MemoryPkg_int.width);\n"
        "    wait;\n  end process;\nend architecture;\n");
    write_all(files);
    Expected expected{.outputs = {"scoreboard 32 count 1 memory 16"},
                      .warnings = {left_out_line(variants[0], "package ScoreboardPkg_int",
                                                 "hdl/osvvm/ScoreboardPkg_int.vhd"),
                                   left_out_line(variants[1], "package MemoryPkg_int",
                                                 "hdl/osvvm/MemoryPkg_int.vhd")},
                      .left_out = {"_c.vhd", "Fifo", "Coverage"}};
    expect_run("sb_tb", expected);
    // The user's edited instance beside the bench runs, the library's own is left out.
    const Files edited{
        {"bench/ScoreboardPkg_int.vhd",
         "package ScoreboardPkg_int is new work.ScoreboardGenericPkg generic map (N => 64);\n"}};
    write_all(edited);
    expected.outputs = {"scoreboard 64 count 1 memory 16"};
    expected.warnings[0] = others_line("package ScoreboardPkg_int", "bench/ScoreboardPkg_int.vhd",
                                       {"hdl/osvvm/ScoreboardPkg_int.vhd", variants[0]});
    expected.left_out.push_back("hdl/osvvm/ScoreboardPkg_int.vhd");
    expect_run("sb_tb", expected);
    remove_all(edited);
    remove_all(files);
  }
}

}  // namespace
}  // namespace trov_test::bench_one
