// File: tests/bench-one/order_test.cpp
// End-to-end runs of the built `trov-agent bench-one` where the bench must choose among copies by
// its one order: the user's copies first, a copy that can be analysed before one that cannot,
// nearer levels and fewer moves, then names; and where it chooses aloud or fails saying why. nvc
// is the stand-in in tests/standins that runs GHDL, so what runs is what GHDL by hand runs on the
// files analysed.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "bench_one.hpp"

namespace trov_test::bench_one {
namespace {

// A package holding one constant, using the packages `uses` names and adding their constants
// (`sum`, a VHDL expression) to `value`.
std::string constant_package(const std::string& package, const std::string& name, int value,
                             const std::vector<std::string>& uses = {},
                             const std::string& sum = "") {
  std::string text;
  for (const std::string& use : uses) text += "use work." + use + ".all;\n";
  return text + fmt::format("package {} is\n  constant {} : integer := {}{};\nend package;\n",
                            package, name, value, sum.empty() ? "" : " + " + sum);
}

// An entity `ram` whose architecture reports `says`, after a library clause naming `library`
// where one is given.
std::string ram(const std::string& library, const std::string& says) {
  const std::string clause =
      library.empty() ? "" : "library " + library + ";\nuse " + library + ".components.all;\n";
  return clause + "entity ram is\nend entity;\n" + architecture("rtl", "ram", says);
}

// A bench instantiating `entity work.<entity>` and nothing else.
std::string instantiating_bench(const std::string& name, const std::string& entity) {
  return "entity " + name + " is\nend entity;\narchitecture sim of " + name +
         " is\nbegin\n  u : entity work." + entity + ";\nend architecture;\n";
}

class Order : public BenchOne {
 protected:
  void SetUp() override {
    BenchOne::SetUp();
    clear_workspace();
  }
};

// The user's copies are never passed over while a choice keeping them stands: a vendor's file
// keeping its own configuration package beside the utility using it gives way to another
// library's utility; the user's edited cfg and util in one file run, the vendor's file analysed
// first against the vendor's cfg; a folder of bench holding no bench serves every bench.
TEST_F(Order, TheUsersCopiesRunWhereAChoiceKeepingThemStands) {
  struct Row {
    std::string what;
    Files files;
    std::vector<std::pair<std::string, Expected>> runs;
  };
  Files twelve;
  std::string twelve_sum = "0";
  std::vector<std::string> twelve_uses;
  for (int i = 1; i <= 12; ++i) {
    const std::string cfg = fmt::format("cfg{}", i);
    const std::string util = fmt::format("util{}", i);
    twelve.emplace_back(
        fmt::format("hdl/vendor/fifo{}.vhd", i),
        constant_package(cfg, "DEPTH" + std::to_string(i), 1000) +
            constant_package(util, "D" + std::to_string(i), 0, {cfg}, "DEPTH" + std::to_string(i)));
    twelve.emplace_back(
        fmt::format("hdl/zlib/util{}.vhd", i),
        constant_package(util, "D" + std::to_string(i), 0, {cfg}, "DEPTH" + std::to_string(i)));
    twelve.emplace_back(fmt::format("bench/cfg{}.vhd", i),
                        constant_package(cfg, "DEPTH" + std::to_string(i), 1));
    twelve_sum += " + D" + std::to_string(i);
    twelve_uses.push_back(util);
  }
  std::string twelve_context;
  for (const std::string& use : twelve_uses) twelve_context += "use work." + use + ".all;\n";
  twelve.emplace_back(
      "bench/sum_tb.vhd",
      reporting_entity("sum_tb", "sum is \" & integer'image(" + twelve_sum + ") & \"",
                       twelve_context));

  Expected twelve_expected{.outputs = {"sum is 12"}, .left_out = {"hdl/vendor/"}};
  for (int i = 1; i <= 12; ++i) {
    twelve_expected.warnings.push_back(left_out_line(fmt::format("hdl/vendor/fifo{}.vhd", i),
                                                     fmt::format("package util{}", i),
                                                     fmt::format("hdl/zlib/util{}.vhd", i)));
  }
  const Expected k_user{
      .outputs = {"K is 1"},
      .absent = {"K is 2"},
      .warnings = {left_out_line("hdl/util.vhd", "package util", "bench/common/util.vhd")},
      .left_out = {"hdl/"}};
  const std::vector<Row> rows{
      {"the user's configuration with the other library's utility",
       {{"hdl/vendor/fifo.vhd", constant_package("fifo_cfg", "DEPTH", 16) +
                                    constant_package("fifo_util", "D", 0, {"fifo_cfg"}, "DEPTH")},
        {"hdl/zlib/fifo_util.vhd", constant_package("fifo_util", "D", 0, {"fifo_cfg"}, "DEPTH")},
        {"bench/fifo_cfg.vhd", constant_package("fifo_cfg", "DEPTH", 4)},
        {"bench/f_tb.vhd",
         reporting_entity("f_tb", "D is \" & integer'image(D) & \"", "use work.fifo_util.all;\n")}},
       {{"f_tb",
         {.outputs = {"D is 4"},
          .absent = {"D is 16"},
          .warnings = {left_out_line("hdl/vendor/fifo.vhd", "package fifo_util",
                                     "hdl/zlib/fifo_util.vhd")},
          .analysed = {"bench/fifo_cfg.vhd", "hdl/zlib/fifo_util.vhd", "bench/f_tb.vhd"}}}}},
      {"twelve such packages", twelve, {{"sum_tb", twelve_expected}}},
      {"the user's cfg and util in one file",
       {{"bench/m/mine.vhd", constant_package("cfg", "C", 1) +
                                 constant_package("util", "U", 10, {"types", "cfg"}, "T")},
        {"hdl/vendor/types.vhd",
         constant_package("types", "T", 0) + constant_package("util", "U", 20, {"cfg"})},
        {"hdl/vendor/cfg.vhd", constant_package("cfg", "C", 2)},
        {"bench/m/m_tb.vhd",
         reporting_entity("m_tb",
                          "cfg is \" & integer'image(C) & \", util is \" & integer'image(U) "
                          "& \"",
                          "use work.util.all;\nuse work.cfg.all;\n")}},
       {{"m_tb",
         {.outputs = {"cfg is 1, util is 10"},
          .before = {{"hdl/vendor/cfg.vhd", "hdl/vendor/types.vhd"},
                     {"hdl/vendor/types.vhd", "bench/m/mine.vhd"}}}}}},
      {"a folder of bench holding no bench serves every bench",
       {{"bench/common/util.vhd", constant_package("util", "K", 1)},
        {"hdl/util.vhd", constant_package("util", "K", 2)},
        {"bench/a/a_tb.vhd",
         reporting_entity("a_tb", "K is \" & integer'image(K) & \"", "use work.util.all;\n")},
        {"bench/b/b_tb.vhd",
         reporting_entity("b_tb", "K is \" & integer'image(K) & \"", "use work.util.all;\n")},
        {"bench/c_tb.vhd",
         reporting_entity("c_tb", "K is \" & integer'image(K) & \"", "use work.util.all;\n")}},
       {{"a_tb", k_user}, {"b_tb", k_user}, {"c_tb", k_user}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    write_all(row.files);
    for (const auto& [bench, expected] : row.runs) {
      SCOPED_TRACE(bench);
      expect_run(bench, expected);
    }
    remove_all(row.files);
  }
}

// Outside the user's folders, a copy whose file names a library the simulator will not find is no
// copy: of vendor variants equally near, the one that can be analysed runs. A user's copy that
// cannot be analysed, and a unit no copy of which can, fail before anything is analysed, naming
// the library; so does a unit only another bench's file declares, naming that file.
TEST_F(Order, CopiesThatCannotBeAnalysedAreNamedNeverRun) {
  write("hdl/altera/ram.vhd", ram("altera_mf", "altera ram runs"));
  write("hdl/xilinx/ram.vhd", ram("", "xilinx ram runs"));
  write("bench/v_tb.vhd", instantiating_bench("v_tb", "ram"));
  // The copy left out is named like any other.
  const std::string altera_left_out =
      cannot_analyse_line("hdl/altera/ram.vhd", "altera_mf", "entity ram", "hdl/xilinx/ram.vhd");
  expect_run(
      "v_tb",
      {.outputs = {"xilinx ram runs"}, .warnings = {altera_left_out}, .left_out = {"hdl/altera/"}});

  write("bench/u/ram.vhd", ram("altera_mf", "the user's ram runs"));
  write("bench/u/u_tb.vhd", instantiating_bench("u_tb", "ram"));
  expect_run("u_tb", {.error = "Testbench error: cannot analyse " + root() +
                               "/bench/u/ram.vhd: it names library altera_mf, which the "
                               "simulator will not find\n"});

  fs::remove(ws_ / "hdl/xilinx/ram.vhd");
  write("hdl/xilinx7/ram.vhd", ram("unisim", "unisim ram runs"));
  expect_run("v_tb", {.error = "Testbench error: entity ram is needed, but no file the run can "
                               "analyse declares it: " +
                               root() +
                               "/hdl/altera/ram.vhd names library altera_mf, which the simulator "
                               "will not find; " +
                               root() +
                               "/hdl/xilinx7/ram.vhd names library unisim, which the simulator "
                               "will not find; " +
                               root() +
                               "/bench/u/ram.vhd names library altera_mf, which the simulator "
                               "will not find\n"});

  write("bench/sh/sh_tb.vhd",
        constant_package("shpkg", "K", 1) + reporting_entity("sh_tb", "sh runs"));
  write("bench/s_tb.vhd",
        reporting_entity("s_tb", "K is \" & integer'image(K) & \"", "use work.shpkg.all;\n"));
  expect_run("s_tb", {.error = "Testbench error: package shpkg is needed, but no file the run "
                               "can analyse declares it: " +
                               root() +
                               "/bench/sh/sh_tb.vhd declares another bench, sh_tb, and is "
                               "analysed for it alone\n"});
}

// A cores library kept whole with altera and xilinx copies of its generic memory: every core that
// uses the memory gets past analysis benched alone, on the plain copy.
TEST_F(Order, ACoresLibraryWithVendorVariantsRunsThePlainMemory) {
  use_workspace("cores");
  for (const std::string vendor : {"altera", "xilinx"}) {
    const std::string library = vendor == "altera" ? "altera_mf" : "";
    write("hdl/cores/genrams/" + vendor + "/generic_ram.vhd",
          (library.empty()
               ? ""
               : "library " + library + ";\nuse " + library + ".altera_mf_components.all;\n") +
              "entity generic_ram is\nend entity;\n" +
              architecture("rtl", "generic_ram", vendor + " memory runs"));
  }
  for (int i = 1; i <= 3; ++i) {
    const std::string core = fmt::format("ram_user{}", i);
    write("hdl/cores/mem/" + core + ".vhd",
          "entity " + core + " is\nend entity;\narchitecture rtl of " + core +
              " is\nbegin\n  m : entity work.generic_ram;\nend architecture;\n");
    write("bench/" + core + "_tb.vhd", instantiating_bench(core + "_tb", core));
    SCOPED_TRACE(core);
    expect_run(core + "_tb",
               {.outputs = {"xilinx memory runs"},
                .warnings = {cannot_analyse_line("hdl/cores/genrams/altera/generic_ram.vhd",
                                                 "altera_mf", "entity generic_ram",
                                                 "hdl/cores/genrams/xilinx/generic_ram.vhd")},
                .left_out = {"genrams/altera/"},
                .analysed = {"hdl/cores/genrams/xilinx/generic_ram.vhd",
                             "hdl/cores/mem/" + core + ".vhd", "bench/" + core + "_tb.vhd"}});
  }
}

// Architectures equally near, none named: the run takes the first by the order and says which
// runs and how to choose another.
TEST_F(Order, ArchitecturesEquallyNearAreChosenAloud) {
  write("hdl/e.vhd", "entity e is\nend entity;\n");
  write("hdl/e_rtl.vhd", architecture("rtl", "e", "e rtl runs"));
  write("hdl/e_fast.vhd", architecture("fast", "e", "e fast runs"));
  write("bench/e_tb.vhd", instantiating_bench("e_tb", "e"));
  expect_run("e_tb", {.outputs = {"e fast runs"},
                      .absent = {"e rtl runs"},
                      .warnings = {"warning: architectures of entity e lie equally near in " +
                                   root() + "/hdl/e_fast.vhd (fast) and " + root() +
                                   "/hdl/e_rtl.vhd (rtl); fast in " + root() +
                                   "/hdl/e_fast.vhd runs: to run another, name it, as in entity "
                                   "work.e(rtl)\n"},
                      .left_out = {"hdl/e_rtl.vhd"}});
  write("bench/n_tb.vhd", instantiating_bench("n_tb", "e(rtl)"));
  expect_run("n_tb", {.outputs = {"e rtl runs"}, .absent = {"e fast runs"}});
}

// An entity's architectures go with the copy of it taken, and no choice between them is silent:
// architectures in sibling folders, the bench's own in two folders, two copies of one
// architecture (the one beside the entity's copy runs, whatever the other folder is called), a
// deprecated pair beside a current entity the simulator cannot analyse, a copy of the entity run
// in a file declaring more, and a library neither simulator ships.
TEST_F(Order, ArchitecturesGoWithTheEntitysCopyAndEveryChoiceIsSaid) {
  const auto e_entity = [](const std::string& ports) {
    return "entity e is\n" + ports + "end entity;\n";
  };
  const std::vector<Layout> layouts{
      {"architectures in sibling folders",
       "e_tb",
       {{"hdl/e.vhd", e_entity("")},
        {"hdl/models/e_fast.vhd", architecture("fast", "e", "e fast runs")},
        {"hdl/src/e_rtl.vhd", architecture("rtl", "e", "e rtl runs")},
        {"bench/e_tb.vhd", instantiating_bench("e_tb", "e")}},
       {.outputs = {"e fast runs"},
        .absent = {"e rtl runs"},
        .warnings = {"warning: architectures of entity e lie equally near in " + root() +
                     "/hdl/models/e_fast.vhd (fast) and " + root() +
                     "/hdl/src/e_rtl.vhd (rtl); fast in " + root() +
                     "/hdl/models/e_fast.vhd runs: to run another, name it, as in entity "
                     "work.e(rtl)\n"}}},
      {"the copy beside the entity, before a folder named a",
       "e_tb",
       {{"hdl/e.vhd", e_entity("") + architecture("rtl", "e", "e's own rtl runs")},
        {"hdl/a/e_rtl.vhd", architecture("rtl", "e", "a's rtl runs")},
        {"bench/e_tb.vhd", instantiating_bench("e_tb", "e")}},
       {.outputs = {"e's own rtl runs"},
        .absent = {"a's rtl runs"},
        .warnings = {left_out_line("hdl/a/e_rtl.vhd", "architecture rtl of e", "hdl/e.vhd")}}},
      {"the copy beside the entity, before a folder named z",
       "e_tb",
       {{"hdl/e.vhd", e_entity("") + architecture("rtl", "e", "e's own rtl runs")},
        {"hdl/z/e_rtl.vhd", architecture("rtl", "e", "z's rtl runs")},
        {"bench/e_tb.vhd", instantiating_bench("e_tb", "e")}},
       {.outputs = {"e's own rtl runs"},
        .absent = {"z's rtl runs"},
        .warnings = {left_out_line("hdl/z/e_rtl.vhd", "architecture rtl of e", "hdl/e.vhd")}}},
      {"the bench's own architectures in two folders",
       "t_tb",
       {{"bench/t_tb.vhd", "entity t_tb is\nend entity;\n"},
        {"bench/a/arch.vhd", architecture("a1", "t_tb", "a1 runs")},
        {"bench/b/arch.vhd", architecture("a2", "t_tb", "a2 runs")}},
       {.outputs = {"a1 runs"},
        .absent = {"a2 runs"},
        .warnings = {"warning: architectures of entity t_tb lie equally near in " + root() +
                     "/bench/a/arch.vhd (a1) and " + root() + "/bench/b/arch.vhd (a2); a1 in " +
                     root() + "/bench/a/arch.vhd runs: to run another, put it in " + root() +
                     "/bench/t_tb.vhd\n"}}},
      {"a deprecated pair beside a current entity that cannot be analysed",
       "e_tb",
       {{"hdl/e.vhd",
         "library missing_lib;\n" + e_entity("  port (a : in bit := '0'; b : out bit);\n")},
        {"hdl/e_a.vhd",
         "architecture rtl of e is\nbegin\n  b <= a;\n  "
         "process begin report \"current e runs\"; wait; end process;\nend "
         "architecture;\n"},
        {"hdl/old/e.vhd", e_entity("  port (a : in bit := '0');\n")},
        {"hdl/old/e_a.vhd", architecture("rtl", "e", "deprecated e runs")},
        {"bench/e_tb.vhd", instantiating_bench("e_tb", "e")}},
       {.outputs = {"deprecated e runs"},
        .absent = {"current e runs"},
        .warnings = {cannot_analyse_line("hdl/e.vhd", "missing_lib", "entity e", "hdl/old/e.vhd"),
                     left_out_line("hdl/e_a.vhd", "architecture rtl of e", "hdl/old/e_a.vhd")}}},
      {"a copy of the entity run in a file declaring more",
       "ram_tb",
       {{"hdl/a/ram.vhd", ram("", "a's ram runs") + "entity ram2 is\nend entity;\n" +
                              architecture("rtl", "ram2", "a's ram2 runs")},
        {"hdl/b/ram.vhd", ram("", "b's ram runs") + "entity ram2 is\nend entity;\n" +
                              architecture("rtl", "ram2", "b's ram2 runs")},
        {"bench/ram_tb.vhd", instantiating_bench("ram_tb", "ram")}},
       {.outputs = {"a's ram runs"},
        .absent = {"b's ram runs"},
        .warnings = {left_out_warning("hdl/b/ram.vhd", "ram", "hdl/a/ram.vhd")}}},
      {"a library neither simulator ships",
       "ram_tb",
       {{"hdl/a/ram.vhd", ram("ieee_proposed", "proposed ram runs")},
        {"hdl/b/ram.vhd", ram("", "plain ram runs")},
        {"bench/ram_tb.vhd", instantiating_bench("ram_tb", "ram")}},
       {.outputs = {"plain ram runs"},
        .warnings = {cannot_analyse_line("hdl/a/ram.vhd", "ieee_proposed", "entity ram",
                                         "hdl/b/ram.vhd")}}},
  };
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.what);
    write_all(layout.files);
    expect_run(layout.bench, layout.expected);
    remove_all(layout.files);
  }
}

// Thirteen conflicts, two ways out each, that hang together only through the copy of one package
// every one of them is reached through: decided apart under each of its copies, the bench runs
// what GHDL by hand runs.
TEST_F(Order, ConflictsThroughOnePackageAreDecidedApart) {
  std::string uses;
  std::string sum = "0";
  for (int i = 0; i < 13; ++i) {
    const std::string x = fmt::format("x{}", i);
    const std::string y = fmt::format("y{}", i);
    write("hdl/a/" + x + ".vhd", constant_package(x, "X" + std::to_string(i), 1));
    write("hdl/b/" + y + ".vhd",
          constant_package(x, "X" + std::to_string(i), 1) +
              constant_package(y, "Y" + std::to_string(i), 0, {x}, "X" + std::to_string(i)));
    write("hdl/c/" + y + ".vhd", constant_package(y, "Y" + std::to_string(i), 1));
    uses += "use work." + x + ".all;\nuse work." + y + ".all;\n";
    sum += fmt::format(" + X{0} + Y{0}", i);
  }
  for (const std::string dir : {"a", "b"}) {
    write("hdl/" + dir + "/top.vhd",
          uses + "package top is\n  constant TOTAL : integer := " + sum + ";\nend package;\n");
  }
  write("bench/top_tb.vhd", reporting_entity("top_tb", "total is \" & integer'image(TOTAL) & \"",
                                             "use work.top.all;\n"));
  // Equally good ways out go by names: each x_i is taken from its y_i's file.
  Expected expected{.outputs = {"total is 26"},
                    .warnings = {left_out_line("hdl/b/top.vhd", "package top", "hdl/a/top.vhd")},
                    .left_out = {"hdl/c/", "hdl/b/top.vhd"}};
  for (int i = 0; i < 13; ++i) {
    const std::string y = fmt::format("hdl/b/y{}.vhd", i);
    expected.warnings.push_back(
        left_out_line(fmt::format("hdl/a/x{}.vhd", i), fmt::format("package x{}", i), y));
    expected.warnings.push_back(
        left_out_line(fmt::format("hdl/c/y{}.vhd", i), fmt::format("package y{}", i), y));
  }
  expect_run("top_tb", expected);
}

}  // namespace
}  // namespace trov_test::bench_one
