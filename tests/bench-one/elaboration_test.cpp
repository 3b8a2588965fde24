// File: tests/bench-one/elaboration_test.cpp
// End-to-end runs of the built `trov-agent bench-one` where a bench takes only what it
// elaborates: a component declaration uses nothing, a component instance binds the entity its
// configuration or VHDL's default binding names (a dependency library's, for a component declared
// there), and a labelled procedure call is no instance. The workspaces are code bases kept whole
// (tests/bench-one/testdata) beside units that would break the run if it took them: vendor files
// needing Xilinx's unisim library, which this machine lacks, and vendor copies of the user's
// packages. nvc is the stand-in in tests/standins that runs GHDL, so each bench really runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "bench_one.hpp"

namespace trov_test::bench_one {
namespace {

using Elaboration = BenchOne;

// An entity whose architecture needs Xilinx's unisim library: analysing its file fails here.
const std::string kBroken =
    "library unisim;\nuse unisim.vcomponents.all;\nentity broken is\n"
    "  port (i : in bit; o : out bit);\nend entity;\narchitecture rtl of broken is\nbegin\n"
    "  b : BUFG port map (I => i, O => o);\nend architecture;\n";
const std::string kBrokenComponent =
    "  component broken is\n    port (i : in bit; o : out bit);\n  end component;\n";

// The vendor's `dut`, whose `rtl` binds `broken` through a component, and the user's edited `rtl`,
// which inverts its input.
const std::string kDutEntity = "entity dut is\n  port (i : in bit; o : out bit);\nend entity;\n";
const std::string kVendorDut =
    kDutEntity + "architecture rtl of dut is\n" + kBrokenComponent +
    "begin\n  u : broken port map (i => i, o => o);\nend architecture;\n";
const std::string kEditedRtl =
    "architecture rtl of dut is\nbegin\n  o <= not i;\n  process\n  begin\n"
    "    report \"the edited rtl runs\";\n    wait;\n  end process;\nend architecture;\n";
// A bench binding `dut` by default that fails unless the edited rtl runs.
const std::string kDutTb =
    "entity dut_tb is\nend entity;\narchitecture sim of dut_tb is\n  signal i, o : bit := '0';\n"
    "begin\n  u : entity work.dut port map (i => i, o => o);\n  process\n  begin\n"
    "    wait for 1 ns;\n    assert o = '1' report \"not the edited rtl\" severity failure;\n"
    "    wait;\n  end process;\nend architecture;\n";

// A component declaration is no use of anything, in the bench or in a package the bench takes a
// constant from, and an instance is none in an architecture the user's copy replaces: `broken` is
// never analysed, so each bench runs.
TEST_F(Elaboration, AComponentDeclarationIsNoUse) {
  write("hdl/broken.vhd", kBroken);
  const std::vector<Layout> rows{
      {.what = "a bench declaring a component it never instantiates",
       .bench = "decl_tb",
       .files = {{"bench/decl_tb.vhd",
                  "entity decl_tb is\nend entity;\narchitecture sim of decl_tb is\n" +
                      kBrokenComponent +
                      "begin\n  process\n  begin\n    report \"decl_tb runs\";\n    wait;\n"
                      "  end process;\nend architecture;\n"}},
       .expected = {.outputs = {"decl_tb runs"},
                    .left_out = {"broken.vhd"},
                    .analysed = {"bench/decl_tb.vhd"}}},
      // Instantiating one component of a list leaves the others' declarations as they were.
      {.what = "a bench instantiating the adder, declaring broken beside it",
       .bench = "decl_tb",
       .files = {{"bench/decl_tb.vhd",
                  "library ieee;\nuse ieee.numeric_std.all;\nuse work.types.all;\n"
                  "entity decl_tb is\nend entity;\narchitecture sim of decl_tb is\n" +
                      kBrokenComponent +
                      "  component adder is\n    port (a, b : in unsigned(W - 1 downto 0);\n"
                      "          s : out unsigned(W - 1 downto 0));\n  end component;\n"
                      "  signal s : unsigned(W - 1 downto 0);\nbegin\n"
                      "  u : adder port map (a => to_unsigned(20, W), b => to_unsigned(22, W), "
                      "s => s);\n  process\n  begin\n    wait for 1 ns;\n"
                      "    report \"adder gives \" & integer'image(to_integer(s));\n    wait;\n"
                      "  end process;\nend architecture;\n"}},
       .expected = {.outputs = {"adder gives 42"},
                    .left_out = {"broken.vhd"},
                    .analysed = {"hdl/types.vhd", "hdl/adder.vhd", "bench/decl_tb.vhd"}}},
      {.what = "a package of constants that declares the component too",
       .bench = "pkgdecl_tb",
       .files = {{"hdl/consts_pkg.vhd",
                  "package consts_pkg is\n  constant DEPTH : integer := 16;\n" + kBrokenComponent +
                      "end package;\n"},
                 {"bench/pkgdecl_tb.vhd",
                  reporting_entity("pkgdecl_tb", "depth is \" & integer'image(DEPTH) & \"",
                                   "use work.consts_pkg.all;\n")}},
       .expected = {.outputs = {"depth is 16"},
                    .left_out = {"broken.vhd"},
                    .analysed = {"hdl/consts_pkg.vhd", "bench/pkgdecl_tb.vhd"}}},
      // The vendor's file is needed for the entity; its `rtl`, which the user's replaces, is
      // analysed with it (a component instance needs no entity to analyse) but never elaborated.
      {.what = "a vendor rtl instantiating it, replaced by the user's rtl in bench",
       .bench = "dut_tb",
       .files = {{"hdl/vendor/dut.vhd", kVendorDut},
                 {"bench/dut_rtl.vhd", kEditedRtl},
                 {"bench/dut_tb.vhd", kDutTb}},
       .expected = {.outputs = {"the edited rtl runs"},
                    .before = {{"hdl/vendor/dut.vhd", "bench/dut_rtl.vhd"}},
                    .left_out = {"broken.vhd"},
                    .analysed = {"hdl/vendor/dut.vhd", "bench/dut_rtl.vhd", "bench/dut_tb.vhd"}}},
      {.what = "the same with the user's copy of the whole file",
       .bench = "dut_tb",
       .files = {{"hdl/vendor/dut.vhd", kVendorDut},
                 {"bench/dut.vhd", kDutEntity + kEditedRtl},
                 {"bench/dut_tb.vhd", kDutTb}},
       .expected = {.outputs = {"the edited rtl runs"},
                    .warnings = {left_out_warning("hdl/vendor/dut.vhd", "dut", "bench/dut.vhd")},
                    .allowed = {left_out_line("hdl/vendor/dut.vhd", "architecture rtl of dut",
                                              "bench/dut.vhd")},
                    .left_out = {"broken.vhd", "hdl/vendor/"},
                    .analysed = {"bench/dut.vhd", "bench/dut_tb.vhd"}}},
  };
  for (const Layout& row : rows) expect_layout(row);
}

// A cores library kept whole under hdl/cores, as such libraries come: a package of helper
// functions with its body that also declares a component for every core, a bus package of
// record types that declares the components of the bus cores, thirty cores in files of their own
// binding each other through those packages, cores wrapping Xilinx primitives, deprecated copies
// of two cores and the library's own testbench on OSVVM (neither library is here). Each bench
// analyses what it elaborates and nothing else, and says nothing about copies of cores it does not
// elaborate.
TEST_F(Elaboration, ACoresLibraryKeptWholeGivesEachBenchOnlyWhatItElaborates) {
  use_workspace("cores");
  const std::string pkg = "hdl/cores/common/cores_pkg.vhd";
  const std::string body = "hdl/cores/common/cores_pkg_body.vhd";
  const std::string wb = "hdl/cores/wishbone/wb_pkg.vhd";
  auto core = [](const std::string& path) { return "hdl/cores/" + path + ".vhd"; };
  // The deprecated counter is a copy of a core some benches elaborate: those are told.
  const std::string deprecated_counter =
      left_out_warning("hdl/cores/deprecated/counter_v1.vhd", "counter", core("arith/counter"));
  const std::string deprecated_counter_arch =
      left_out_line("hdl/cores/deprecated/counter_v1.vhd", "architecture behav of counter",
                    core("arith/counter"));
  const std::vector<std::pair<std::string, Expected>> rows{
      // One function of the package: the package and its body, not the cores it declares.
      {"log2_tb",
       {.outputs = {"log2ceil(1000) = 10"},
        .before = {{pkg, body}},
        .analysed = {pkg, body, "bench/log2_tb.vhd"}}},
      // One record type of the bus package: that package alone.
      {"wb_record_tb",
       {.outputs = {"write of 165 to 16"}, .analysed = {wb, "bench/wb_record_tb.vhd"}}},
      {"counter_tb",
       {.outputs = {"count is 5"},
        .warnings = {deprecated_counter},
        .allowed = {deprecated_counter_arch},
        .analysed = {core("arith/counter"), "bench/counter_tb.vhd"}}},
      {"popcount_tb",
       {.outputs = {"ones in 10110111: 6"},
        .analysed = {pkg, body, core("arith/popcount"), "bench/popcount_tb.vhd"}}},
      {"fifo_tb",
       {.outputs = {"fifo gives 11 22 33"},
        .before = {{core("mem/dpram"), "bench/fifo_tb.vhd"}},
        .analysed = {pkg, body, core("mem/dpram"), core("mem/fifo_sync"), "bench/fifo_tb.vhd"}}},
      {"gray_tb",
       {.outputs = {"gray of 10 is 15, back 10"},
        .analysed = {pkg, body, core("arith/gray_enc"), core("arith/gray_dec"),
                     "bench/gray_tb.vhd"}}},
      {"delay_tb",
       {.outputs = {"delayed by 3 cycles"},
        .analysed = {pkg, body, core("mem/shiftreg"), core("mem/delay_line"),
                     "bench/delay_tb.vhd"}}},
      {"gpio_tb",
       {.outputs = {"gpio out 165"},
        .analysed = {wb, core("wishbone/wb_gpio"), "bench/gpio_tb.vhd"}}},
      // Bound by its entity, the timer binds the counter through the components package.
      {"timer_tb",
       {.outputs = {"irq after 8 cycles"},
        .warnings = {deprecated_counter},
        .allowed = {deprecated_counter_arch},
        .analysed = {wb, pkg, body, core("arith/counter"), core("wishbone/wb_timer"),
                     "bench/timer_tb.vhd"}}},
  };
  for (const auto& [bench, expected] : rows) {
    SCOPED_TRACE(bench);
    expect_run(bench, expected);
  }

  // A core wrapping a Xilinx primitive still needs unisim, which the simulator will not find: its
  // bench fails before anything is analysed, naming the core, its file and the library.
  for (const auto& [bench, entity, file] :
       std::vector<std::tuple<std::string, std::string, std::string>>{
           {"ddr_tb", "iddr_in", core("xilinx/iddr_in")},
           {"bram_tb", "wb_xil_bram", core("wishbone/wb_xil_bram")}}) {
    SCOPED_TRACE(bench);
    expect_run(bench, {.error = "Testbench error: entity " + entity +
                                " is needed, but no file the run can analyse declares it: " +
                                root() + "/" + file +
                                " names library unisim, which the simulator will not find\n"});
  }
}

// A student's processor kept whole in two trees, hdl/simulation and hdl/synthesis, each
// analysable on its own but not beside the other (the same entities and packages with other
// ports and literals), components everywhere: the datapath binds the ALU, the P4 adder and the
// register file, the ALU the adder. The student copied the simulation ALU to bench to debug it,
// writing the subtraction directly and leaving the adder's component declared: once the whole
// file, once only its architecture (under the vendor's name, and under a name of its own). The
// edited ALU runs with the simulation tree's types, and no adder of either tree is analysed: the
// copy declares the adder without using it, and the vendor's architecture that instantiates it is
// the one the copy replaces. The whole processor run with the edited ALU takes the simulation
// tree's adder, which its datapath instantiates.
TEST_F(Elaboration, AStudentProcessorInTwoTreesRunsTheEditedAlu) {
  use_workspace("dlx");
  const std::string edited =
      platform::fs::testing::read_file(std::string(BENCH_ONE_TESTDATA) + "/dlx_alu_edited.vhd");
  const std::string context =
      edited.substr(edited.find("library"), edited.find("entity") - edited.find("library"));
  const std::string architecture = context + edited.substr(edited.find("architecture"));
  std::string renamed = architecture;
  for (std::size_t at; (at = renamed.find("BEHAVIOR")) != std::string::npos;) {
    renamed.replace(at, 8, "DEBUG");
  }
  const std::string globals = "hdl/simulation/000-globals.vhd";
  const std::string vendor_alu = "hdl/simulation/a.b.a-ALU.vhd";
  const std::string types_line =
      left_out_line("hdl/synthesis/000-globals.vhd", "package myTypes", globals);
  const std::string synthesis_alu_line =
      left_out_warning("hdl/synthesis/a.b.a-ALU.vhd", "ALU", vendor_alu);
  const Expected only_the_alu{.outputs = {"the edited ALU subtracts", "7 - 3 = 4"},
                              .left_out = {"hdl/synthesis/", "P4_ADDER", "CARRY_GENERATOR",
                                           "SUM_GENERATOR", "DataPath", "RegisterFile"}};
  auto expected = [&](std::vector<std::string> warnings, std::vector<std::string> allowed,
                      std::vector<std::string> analysed) {
    Expected e = only_the_alu;
    // Only the architecture in bench: the vendor's file, needed for the entity, comes first.
    if (analysed.size() == 4) e.before = {{vendor_alu, "bench/ALU_edit.vhd"}};
    e.warnings = std::move(warnings);
    e.allowed = std::move(allowed);
    e.analysed = std::move(analysed);
    return e;
  };
  const std::vector<Layout> rows{
      {.what = "the whole file edited",
       .bench = "alu_tb",
       .files = {{"bench/ALU.vhd", edited}},
       .expected =
           expected({types_line, others_line("entity ALU", "bench/ALU.vhd",
                                             {vendor_alu, "hdl/synthesis/a.b.a-ALU.vhd"})},
                    {left_out_line(vendor_alu, "architecture BEHAVIOR of ALU", "bench/ALU.vhd")},
                    {globals, "bench/ALU.vhd", "bench/alu_tb.vhd"})},
      {.what = "its architecture edited, under the vendor's name",
       .bench = "alu_tb",
       .files = {{"bench/ALU_edit.vhd", architecture}},
       .expected = expected({types_line, synthesis_alu_line}, {},
                            {globals, vendor_alu, "bench/ALU_edit.vhd", "bench/alu_tb.vhd"})},
      {.what = "its architecture edited, under a name of its own",
       .bench = "alu_tb",
       .files = {{"bench/ALU_edit.vhd", renamed}},
       .expected = expected({types_line, synthesis_alu_line}, {},
                            {globals, vendor_alu, "bench/ALU_edit.vhd", "bench/alu_tb.vhd"})},
  };
  for (const Layout& row : rows) expect_layout(row);

  // The whole processor with the edited ALU: the datapath's instances are uses, so the simulation
  // tree's adder, its generators and the rest run, and the synthesis tree's copies of each are
  // named.
  std::vector<std::string> synthesis_copies{types_line};
  for (const auto& [file, entity] : std::vector<std::pair<std::string, std::string>>{
           {"a-DLX.vhd", "DLX"},
           {"a.a-CU_HW.vhd", "CU_HW"},
           {"a.b-DataPath.vhd", "DataPath"},
           {"a.b.b-RegisterFile.vhd", "register_file"},
           {"a.b.a.a-P4_ADDER.vhd", "P4_ADDER"},
           {"a.b.a.a.a-CARRY_GENERATOR.vhd", "CARRY_GENERATOR"},
           {"a.b.a.a.b-SUM_GENERATOR.vhd", "SUM_GENERATOR"}}) {
    synthesis_copies.push_back(
        left_out_warning("hdl/synthesis/" + file, entity, "hdl/simulation/" + file));
  }
  synthesis_copies.push_back(
      others_line("entity ALU", "bench/ALU.vhd", {vendor_alu, "hdl/synthesis/a.b.a-ALU.vhd"}));
  std::vector<std::string> processor{"bench/ALU.vhd", "bench/dlx_tb.vhd"};
  for (const std::string file :
       {"000-globals.vhd", "a-DLX.vhd", "a.a-CU_HW.vhd", "a.b-DataPath.vhd",
        "a.b.b-RegisterFile.vhd", "a.b.a.a-P4_ADDER.vhd", "a.b.a.a.a-CARRY_GENERATOR.vhd",
        "a.b.a.a.b-SUM_GENERATOR.vhd"}) {
    processor.push_back("hdl/simulation/" + file);
  }
  expect_layout(
      {.what = "the whole processor with the edited ALU",
       .bench = "dlx_tb",
       .files = {{"bench/ALU.vhd", edited}},
       .expected = {
           .outputs = {"the edited ALU subtracts", "PC is 20 after 5 instructions"},
           .warnings = synthesis_copies,
           .allowed = {left_out_line(vendor_alu, "architecture BEHAVIOR of ALU", "bench/ALU.vhd")},
           .before = {{"hdl/simulation/a.b.a.a-P4_ADDER.vhd", "bench/dlx_tb.vhd"}},
           .left_out = {"hdl/synthesis/", vendor_alu},
           .analysed = processor}});
}

// A verification library as a dependency of its own (library my_lib) holds UartTx and the package
// declaring its component; the design keeps vendored copies of UartTx under hdl, one of them for
// the board, needing unisim, and another copy of the component package. The bench binds UartTx
// through my_lib's component: VHDL's default binding takes the entity of the library that holds
// the declaration, so my_lib's UartTx runs and no file under hdl is analysed.
TEST_F(Elaboration, AComponentOfADependencyLibraryBindsThatLibrarysEntity) {
  use_workspace("uart");
  expect_run("uart_tb", {.outputs = {"UartTx of my_lib sends 65", "received 65"},
                         .absent = {"vendored"},
                         .left_out = {"hdl/"},
                         .analysed = {"bench/uart_tb.vhd"}});
  const std::vector<Call> logged = calls();
  ASSERT_FALSE(logged.empty());
  EXPECT_EQ(logged[0].library(), "my_lib");
}

// A configuration specification binds the component's instances to the entity it names, so the
// entity named like the component is no use: its file (needing unisim, or holding a vendor's
// copy of the user's package `util` with another constant) is never analysed, and the bench runs
// the named architecture with the user's `util`, saying nothing about `util`.
TEST_F(Elaboration, AConfigurationSpecificationBindsTheEntityItNames) {
  write("hdl/x.vhd", "entity x is\n  port (d : in bit; q : out bit);\nend entity;\n" +
                         architecture("a", "x", "x(a) runs") + architecture("b", "x", "x(b) runs"));
  write("hdl/util.vhd", "package util is\n  constant c : integer := 1;\nend package;\n");
  const std::string cc_entity = "entity cc is\n  port (d : in bit; q : out bit);\nend entity;\n";
  const std::string component =
      "  component cc is\n    port (d : in bit; q : out bit);\n  end component;\n";
  const std::vector<std::pair<std::string, std::string>> vendor_cc{
      {"needing unisim", "library unisim;\nuse unisim.vcomponents.all;\n" + cc_entity +
                             "architecture xilinx of cc is\nbegin\n"
                             "  u : BUFG port map (I => d, O => q);\nend architecture;\n"},
      {"holding a copy of util",
       "package util is\n  constant c : integer := 2;\nend package;\nuse work.util.all;\n" +
           cc_entity + "architecture rtl of cc is\nbegin\n  q <= d when c = 2 else '0';\n" +
           "end architecture;\n"}};
  // The specification by label and for all, the component declared in the bench or in a package
  // of the design.
  struct Binding {
    std::string what;
    std::string specification;
    bool in_package;
  };
  const std::vector<Binding> bindings{
      {"by label", "  for u : cc use entity work.x(a);\n", false},
      {"for all", "  for all : cc use entity work.x(a);\n", false},
      {"for all, the component in a package", "  for all : cc use entity work.x(a);\n", true}};
  for (const auto& [cc_what, cc_text] : vendor_cc) {
    for (const Binding& binding : bindings) {
      Layout row{.what = "a vendor's cc " + cc_what + ", bound " + binding.what,
                 .bench = "cs_tb",
                 .files = {{"hdl/vendor/cc.vhd", cc_text},
                           {"bench/cs_tb.vhd",
                            "use work.util.all;\n" +
                                std::string(binding.in_package ? "use work.cc_pkg.all;\n" : "") +
                                "entity cs_tb is\nend entity;\narchitecture sim of cs_tb is\n" +
                                (binding.in_package ? "" : component) + binding.specification +
                                "  signal d, q : bit;\nbegin\n  u : cc port map (d => d, q => q);\n"
                                "  process\n  begin\n    report \"c=\" & integer'image(c);\n"
                                "    wait;\n  end process;\nend architecture;\n"}},
                 .expected = {.outputs = {"x(a) runs", "c=1"},
                              .absent = {"x(b) runs", "c=2"},
                              .left_out = {"vendor/cc.vhd"},
                              .analysed = {"hdl/util.vhd", "hdl/x.vhd", "bench/cs_tb.vhd"}}};
      if (binding.in_package) {
        row.files.emplace_back("hdl/cc_pkg.vhd",
                               "package cc_pkg is\n" + component + "end package;\n");
        row.expected.analysed.push_back("hdl/cc_pkg.vhd");
      }
      expect_layout(row);
    }
  }
}

// `lbl : step;` calls the procedure `step` of a package the bench uses, or of the bench itself:
// inside a process it is always a call, and among concurrent statements no component `step` is
// declared, so it is a call there too. The entity `step` elsewhere, whose file holds a vendor's
// copy of the user's package `util` (another constant), is no part of the run.
TEST_F(Elaboration, ALabelledProcedureCallIsNoInstance) {
  write("hdl/util.vhd", "package util is\n  constant c : integer := 1;\nend package;\n");
  write("hdl/sim_pkg.vhd",
        "use work.util.all;\npackage sim_pkg is\n  procedure step;\nend package;\n"
        "package body sim_pkg is\n  procedure step is\n  begin\n"
        "    report \"the user's step with c=\" & integer'image(c);\n  end procedure;\n"
        "end package body;\n");
  write("hdl/vendor/step.vhd",
        "package util is\n  constant c : integer := 2;\nend package;\nuse work.util.all;\n"
        "entity step is\n  port (x : in integer range 0 to c := 0);\nend entity;\n" +
            architecture("rtl", "step", "the vendored step runs"));
  auto bench = [](const std::string& context, const std::string& declarations,
                  const std::string& statements) {
    return context + "entity proc_tb is\nend entity;\narchitecture sim of proc_tb is\n" +
           declarations + "begin\n" + statements + "end architecture;\n";
  };
  const std::string own_step =
      "  procedure step is\n  begin\n"
      "    report \"the user's step with c=\" & integer'image(c);\n  end procedure;\n";
  const std::vector<std::pair<std::string, std::string>> rows{
      {"inside a process",
       bench("use work.sim_pkg.all;\n", "",
             "  process\n  begin\n    lbl : step;\n    wait;\n  end process;\n")},
      {"as a concurrent call", bench("use work.sim_pkg.all;\n", "", "  lbl : step;\n")},
      {"a procedure of the bench's own, as a concurrent call",
       bench("use work.util.all;\n", own_step, "  lbl : step;\n")},
  };
  for (const auto& [what, text] : rows) {
    const bool own = what.starts_with("a procedure of the bench's own");
    Expected expected{.outputs = {"the user's step with c=1"},
                      .absent = {"c=2", "the vendored step"},
                      .left_out = {"vendor/step.vhd"},
                      .analysed = {"hdl/util.vhd", "bench/proc_tb.vhd"}};
    if (!own) expected.analysed.push_back("hdl/sim_pkg.vhd");
    expect_layout({.what = what,
                   .bench = "proc_tb",
                   .files = {{"bench/proc_tb.vhd", text}},
                   .expected = expected});
  }
}

}  // namespace
}  // namespace trov_test::bench_one
