// File: tests/bench-one/bench_folders_test.cpp
// End-to-end runs of the built `trov-agent bench-one` in a workspace whose benches keep files of
// their own in folders under `bench`: a folder directly under `bench` belongs to the benches
// inside it, so its model architectures and test doubles are that folder's benches' and no other
// bench's, while what lies directly in `bench` (the user's edited architecture or package body)
// serves every bench. nvc is the stand-in in tests/standins that runs GHDL.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bench_one.hpp"

namespace trov_test::bench_one {
namespace {

// A bench instantiating `entity work.dut` with the architecture `arch` ("" for the default
// binding) and reporting the value of `p.f`.
std::string dut_bench(const std::string& name, const std::string& arch) {
  return "use work.p.all;\nentity " + name + " is\nend entity;\narchitecture sim of " + name +
         " is\nbegin\n  u : entity work.dut" + (arch.empty() ? "" : "(" + arch + ")") +
         ";\n  process\n  begin\n    report \"f=\" & integer'image(f);\n    wait;\n"
         "  end process;\nend architecture;\n";
}

std::string p_body(int value) {
  return "package body p is\n  function f return integer is\n  begin\n    return " +
         std::to_string(value) + ";\n  end function;\nend package body;\n";
}

class BenchFolders : public BenchOne {
 protected:
  // The design (`dut` with its `rtl`, package `p` with its body apart), bench a_tb directly in
  // `bench`, bench b_tb in `bench/b` with its test double of p's body, and a model architecture
  // of `dut` in `bench/models`, a folder holding no bench, that only b_tb names.
  void SetUp() override {
    BenchOne::SetUp();
    clear_workspace();
    write("hdl/dut.vhd",
          "entity dut is\nend entity;\n" + architecture("rtl", "dut", "dut rtl runs"));
    write("hdl/p.vhd", "package p is\n  function f return integer;\nend package;\n");
    write("hdl/p_body.vhd", p_body(1));
    write("bench/models/dut_fast.vhd", architecture("fast", "dut", "dut fast runs"));
    write("bench/a_tb.vhd", dut_bench("a_tb", ""));
    write("bench/b/b_tb.vhd", dut_bench("b_tb", "fast"));
    write("bench/b/p_mock_body.vhd", p_body(99));
  }
};

// Each row: files written over the workspace (removed after the row), then each bench run with
// what it must print and what it must not analyse.
TEST_F(BenchFolders, ABenchRunsTheDesignUnlessItsOwnFilesSayOtherwise) {
  struct Run {
    std::string bench;
    Expected expected;
  };
  struct Row {
    std::string what;
    Files files;
    std::vector<Run> runs;
  };
  // Lines a run may print about a copy of p's body it leaves out. A test double kept for another
  // bench is no copy the run needs to be told about, but a run may name it with the others.
  auto body_left_out = [&](const std::string& file, const std::string& chosen) {
    return left_out_line(file, "package body p", chosen);
  };
  const std::string mock = "bench/b/p_mock_body.vhd";
  const Expected design{
      .outputs = {"dut rtl runs", "f=1"},
      .absent = {"dut fast runs", "f=99"},
      .allowed = {body_left_out(mock, "hdl/p_body.vhd")},
      .left_out = {"bench/models/", "bench/b/"},
      .analysed = {"hdl/p.vhd", "hdl/p_body.vhd", "hdl/dut.vhd", "bench/a_tb.vhd"}};
  const Expected b_own{.outputs = {"dut fast runs", "f=99"},
                       .absent = {"dut rtl runs", "f=1"},
                       .allowed = {body_left_out("hdl/p_body.vhd", mock)},
                       .before = {{"hdl/dut.vhd", "bench/models/dut_fast.vhd"},
                                  {"hdl/p.vhd", "bench/b/p_mock_body.vhd"}},
                       .left_out = {"hdl/p_body.vhd"},
                       .analysed = {"hdl/p.vhd", "bench/b/p_mock_body.vhd", "hdl/dut.vhd",
                                    "bench/models/dut_fast.vhd", "bench/b/b_tb.vhd"}};
  Expected a_edited_rtl = design;
  a_edited_rtl.outputs = {"dut rtl edited", "f=1"};
  a_edited_rtl.absent.push_back("dut rtl runs");
  a_edited_rtl.before = {{"hdl/dut.vhd", "bench/dut_rtl.vhd"}};
  a_edited_rtl.analysed.push_back("bench/dut_rtl.vhd");
  Expected x_own = design;
  x_own.outputs = {"dut of x runs", "f=1"};
  x_own.absent.push_back("dut rtl runs");
  x_own.before = {{"hdl/dut.vhd", "bench/x/dut_x.vhd"}};
  x_own.analysed = {"hdl/p.vhd", "hdl/p_body.vhd", "hdl/dut.vhd", "bench/x/dut_x.vhd",
                    "bench/x/x_tb.vhd"};
  Expected a_beside_x = design;
  a_beside_x.left_out.push_back("bench/x/");
  Expected a_edited_body = design;
  a_edited_body.outputs = {"dut rtl runs", "f=7"};
  a_edited_body.analysed = {"hdl/p.vhd", "bench/p_body.vhd", "hdl/dut.vhd", "bench/a_tb.vhd"};
  a_edited_body.left_out.push_back("hdl/p_body.vhd");
  a_edited_body.allowed = {
      body_left_out("hdl/p_body.vhd", "bench/p_body.vhd"), body_left_out(mock, "bench/p_body.vhd"),
      others_line("package body p", "bench/p_body.vhd", {mock, "hdl/p_body.vhd"})};
  Expected b_beside_edited_body = b_own;
  b_beside_edited_body.left_out.push_back("bench/p_body.vhd");
  b_beside_edited_body.allowed = {
      body_left_out("hdl/p_body.vhd", mock), body_left_out("bench/p_body.vhd", mock),
      others_line("package body p", mock, {"bench/p_body.vhd", "hdl/p_body.vhd"})};

  const std::vector<Row> rows{
      // The model architecture and the test double lie in no folder of a_tb's: a_tb runs the
      // design's rtl and body; b_tb runs the model it names and its own double.
      {"another bench's model architecture and test double",
       {},
       {{"a_tb", design}, {"b_tb", b_own}}},
      {"the user's edited rtl directly in bench",
       {{"bench/dut_rtl.vhd", architecture("rtl", "dut", "dut rtl edited")}},
       {{"a_tb", a_edited_rtl}, {"b_tb", b_own}}},
      // x_tb's own architecture of `dut`, under a name of its own, is the one it binds by default;
      // a_tb runs the design's.
      {"a bench in its own folder with its own architecture beside it",
       {{"bench/x/x_tb.vhd", dut_bench("x_tb", "")},
        {"bench/x/dut_x.vhd", architecture("own", "dut", "dut of x runs")}},
       {{"x_tb", x_own}, {"a_tb", a_beside_x}}},
      // The body directly in bench serves a_tb; b_tb keeps its own double, nearer to it.
      {"the user's edited body directly in bench",
       {{"bench/p_body.vhd", p_body(7)}},
       {{"a_tb", a_edited_body}, {"b_tb", b_beside_edited_body}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    write_all(row.files);
    for (const Run& run : row.runs) {
      SCOPED_TRACE(run.bench);
      expect_run(run.bench, run.expected);
    }
    remove_all(row.files);
  }
}

}  // namespace
}  // namespace trov_test::bench_one
