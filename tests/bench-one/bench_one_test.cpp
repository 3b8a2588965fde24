// File: tests/bench-one/bench_one_test.cpp
// End-to-end runs of the built `trov-agent bench-one` in a small workspace: nvc is the stand-in
// in tests/standins that runs GHDL (its calls are logged), bench libraries are built with the
// cargo on PATH, offline.
#include "bench_one.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "../agent-cli/process.hpp"
#include "platform/fs/test_tree.hpp"
#include "platform/testing/pinned.hpp"
#include "trov-core/testing/nvc_standin.hpp"

namespace trov_test::bench_one {
namespace {

using platform::fs::testing::read_file;
using platform::testing::pin_all;
using platform::testing::Pinned;

TEST_F(BenchOne, RunsABenchWithWhatItNeeds) {
  for (const std::string std : {"2008", "2019"}) {
    const RunResult result = bench_one("a_tb", std);
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_TRUE(printed(result, "sum is 5"));
    EXPECT_TRUE(fs::exists(ws_ / "target/bench/a_tb/a_tb.fst"));

    const auto logged = calls();
    ASSERT_EQ(logged.size(), 4u);
    EXPECT_EQ(logged[0].library(), "my_lib");
    EXPECT_EQ(logged[0].argv.front(), "--std=" + std);
    EXPECT_EQ(logged[1].command(), "-a");
    EXPECT_EQ(logged[1].library(), "work");
    const auto& files = logged[1].argv;
    auto has = [&](const std::string& tail) {
      return std::any_of(files.begin(), files.end(),
                         [&](const std::string& f) { return f.ends_with(tail); });
    };
    EXPECT_TRUE(has("bench/common/helper.vhd"));
    EXPECT_TRUE(has("hdl/types.vhd"));
    EXPECT_TRUE(has("hdl/adder.vhd"));
    EXPECT_FALSE(has("b_tb.vhd"));
    EXPECT_FALSE(has("unused.vhd"));
    EXPECT_TRUE(files.back().ends_with("bench/a_tb.vhd"));
    EXPECT_EQ(logged[2].argv.back(), "a_tb");
    EXPECT_EQ(logged[3].command(), "-r");
    EXPECT_EQ(logged[3].argv.back(), "--wave=" + root() + "/target/bench/a_tb/a_tb.fst");
    EXPECT_FALSE(logged[3].env_value("GPI_USERS"));
  }
  // The other bench does not analyse a_tb's file.
  const RunResult other = bench_one("b_tb");
  ASSERT_EQ(other.status, 0) << other.err;
  expect_not_analysed("a_tb.vhd");
}

// Special files named like sources, as tools leave them: a FIFO and a link to /dev/zero under
// `hdl`. Neither is read nor waited on: a bench whose look-ups consult them (the package it uses
// from `hdl` lies after them) ends at once with the clear error naming the first, and runs as
// ever once they are gone.
TEST_F(BenchOne, SpecialFilesNamedLikeSourcesAreNeverReadNorWaitedOn) {
  ASSERT_EQ(::mkfifo((ws_ / "hdl/b_pipe.vhd").c_str(), 0644), 0);
  fs::create_symlink("/dev/zero", ws_ / "hdl/a_zero.vhd");
  const RunResult zero = bench_one("a_tb");
  EXPECT_EQ(zero.status, 1);
  EXPECT_EQ(zero.err, "File system error: Failed to read file \"" + root() +
                          "/hdl/a_zero.vhd\": not a regular file\n");
  fs::remove(ws_ / "hdl/a_zero.vhd");
  const RunResult fifo = bench_one("a_tb");
  EXPECT_EQ(fifo.status, 1);
  EXPECT_EQ(fifo.err, "File system error: Failed to read file \"" + root() +
                          "/hdl/b_pipe.vhd\": not a regular file\n");
  fs::remove(ws_ / "hdl/b_pipe.vhd");
  const RunResult passed = bench_one("a_tb");
  EXPECT_EQ(passed.status, 0) << passed.err;
}

// VHDL's own character set is ISO 8859-1, and older code bases write degree signs and umlauts in
// their comments: such a file sorted before a bench's packages stops no bench, and a bench that
// needs it analyses it.
TEST_F(BenchOne, SourcesInIso88591AreReadAsThat) {
  write("hdl/a_lut_sine.vhd",
        "-- phase steps of 90\xb0, f\xfcr the sine table\npackage lut_sine is\n"
        "  constant STEPS : integer := 4;\nend package;\n");
  const RunResult unrelated = bench_one("a_tb");
  EXPECT_EQ(unrelated.status, 0) << unrelated.err;
  write("bench/lut_tb.vhd",
        "use work.lut_sine.all;\nentity lut_tb is\nend entity;\narchitecture sim of lut_tb is\n"
        "begin\n  process\n  begin\n    assert STEPS = 4 report \"wrong steps\" severity error;\n"
        "    report \"steps are \" & integer'image(STEPS);\n    wait;\n  end process;\n"
        "end architecture;\n");
  expect_runs_printing("lut_tb", "steps are 4");
}

// The bench that runs is the bench's own file: a file elsewhere that declares an entity of the
// same name (a vendored original of a bench copied to `bench` to be edited) is another design,
// not more architectures of the bench's entity. It is left out with a warning naming both files,
// and the bench's architecture runs.
TEST_F(BenchOne, TheBenchsOwnEntityRunsNotAnotherOfItsName) {
  write("bench/h_tb.vhd", reporting_entity("h_tb", "h_tb of bench"));
  write("hdl/vendor/h_tb.vhd", reporting_entity("h_tb", "h_tb of hdl/vendor"));
  const RunResult result = bench_one("h_tb");
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_TRUE(printed(result, "h_tb of bench"));
  EXPECT_FALSE(printed(result, "h_tb of hdl/vendor"));
  EXPECT_NE(result.err.find(left_out_warning("hdl/vendor/h_tb.vhd", "h_tb", "bench/h_tb.vhd")),
            std::string::npos)
      << result.err;
  expect_not_analysed("vendor/h_tb.vhd");

  // An architecture of the bench's entity kept in a file of its own elsewhere is no other design,
  // nor one the bench needs: the bench's file holds its own architecture, and only that is
  // analysed, without a warning.
  fs::remove(ws_ / "hdl/vendor/h_tb.vhd");
  write("hdl/vendor/h_tb_alt.vhd", architecture("alt", "h_tb", "alt of hdl/vendor"));
  const RunResult with_alt = bench_one("h_tb");
  ASSERT_EQ(with_alt.status, 0) << with_alt.out << with_alt.err;
  EXPECT_EQ(with_alt.err.find("warning:"), std::string::npos) << with_alt.err;
  EXPECT_TRUE(printed(with_alt, "h_tb of bench"));
  expect_not_analysed("h_tb_alt.vhd");
}

// A code base kept whole under `hdl` with its own benches, one of which was copied to `bench`
// and edited (a line added to its log): the edited bench runs, with the code base's packages
// (bodies apart) and design, and the original is left out.
TEST_F(BenchOne, AnEditedCopyOfAVendoredBenchRunsAsEdited) {
  write("hdl/vlib/src/vlib_log_pkg.vhd",
        "package vlib_log_pkg is\n  procedure log(msg : string);\nend package;\n");
  write("hdl/vlib/src/vlib_log_pkg_body.vhd",
        "package body vlib_log_pkg is\n  procedure log(msg : string) is\n  begin\n"
        "    report \">> \" & msg;\n  end procedure;\nend package body;\n");
  write("hdl/vlib/src/vlib_dut.vhd",
        "entity vlib_dut is\n  port (a : in integer; y : out integer);\nend entity;\n"
        "architecture rtl of vlib_dut is\nbegin\n  y <= a + 1;\nend architecture;\n");
  auto demo = [](const std::string& extra) {
    return "use work.vlib_log_pkg.all;\nentity demo_tb is\nend entity;\n"
           "architecture func of demo_tb is\n  signal a, y : integer := 0;\nbegin\n"
           "  dut : entity work.vlib_dut port map (a => a, y => y);\n  process\n  begin\n"
           "    a <= 41;\n    wait for 1 ns;\n" +
           extra +
           "    assert y = 42 report \"wrong\" severity error;\n"
           "    log(\"Simulation SUCCESS\");\n    wait;\n  end process;\nend architecture;\n";
  };
  write("hdl/vlib/tb/demo_tb.vhd", demo(""));
  write("bench/demo_tb.vhd", demo("    log(\"the line added to the copy\");\n"));
  const RunResult result = bench_one("demo_tb");
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_TRUE(printed(result, ">> the line added to the copy"));
  EXPECT_TRUE(printed(result, ">> Simulation SUCCESS"));
  EXPECT_NE(
      result.err.find(left_out_warning("hdl/vlib/tb/demo_tb.vhd", "demo_tb", "bench/demo_tb.vhd")),
      std::string::npos)
      << result.err;
}

// Vendored code in the layouts code bases keep it in, each row a workspace of the fixture with a
// few files more (removed after the row): the bench's own code runs, every file left out over a
// unit the run uses is said so in a line of its own (and no other), a clash over a unit nothing
// uses costs nothing, and a clash no order of analysis settles refuses the bench before anything
// is analysed into `work`. The simulator is the nvc stand-in running GHDL.
TEST_F(BenchOne, VendoredCodeInEveryLayout) {
  const std::vector<Layout> rows{
      {.what = "a vendored bench with its architecture in a file of its own, copied and edited",
       .bench = "h_tb",
       .files = {{"hdl/vendor/h_tb.vhd", "entity h_tb is\nend entity;\n"},
                 {"hdl/vendor/h_tb_sim.vhd", architecture("sim", "h_tb", "from hdl/vendor")},
                 {"bench/h_tb.vhd", "entity h_tb is\nend entity;\n"},
                 {"bench/h_tb_sim.vhd", architecture("sim", "h_tb", "from bench")}},
       .expected = {.outputs = {"from bench"},
                    .absent = {"from hdl/vendor"},
                    .warnings = {left_out_line("hdl/vendor/h_tb.vhd", "entity h_tb",
                                               "bench/h_tb.vhd"),
                                 left_out_line("hdl/vendor/h_tb_sim.vhd",
                                               "architecture sim of h_tb", "bench/h_tb_sim.vhd")},
                    .warnings_in_order = true}},
      {.what = "a needed package declared only beside a copy of another one",
       .bench = "u_tb",
       .files = {{"hdl/a/util.vhd",
                  "package util is\n  constant A : integer := 1;\nend package;\n"},
                 {"hdl/b/util_extra.vhd",
                  "package util is\n  constant A : integer := 1;\nend package;\n"
                  "package extra is\n  constant B : integer := 2;\nend package;\n"},
                 {"bench/u_tb.vhd",
                  "use work.util.all;\nuse work.extra.all;\nentity u_tb is\nend entity;\n" +
                      architecture("sim", "u_tb",
                                   "a is \" & integer'image(A) & \", b is \" & integer'image(B) & "
                                   "\"")}},
       // util comes from a, the nearer in the design's order; b, needed for extra, is analysed
       // first.
       .expected = {.outputs = {"a is 1, b is 2"}}},
      {.what = "a configuration of one name in two files, of two entities, named by nothing",
       .bench = "top_tb",
       .files =
           {{"hdl/a_top.vhd",
             "entity top is\nend entity;\narchitecture rtl of top is\n"
             "  component leaf is\n  end component;\nbegin\n  u : leaf;\nend architecture;\n"
             "configuration cfg_x of top is\n  for rtl\n  end for;\nend configuration;\n"},
            {"hdl/b_leaf.vhd",
             "entity leaf is\nend entity;\n" + architecture("rtl", "leaf", "leaf runs") +
                 "configuration cfg_x of leaf is\n  for rtl\n  end for;\nend configuration;\n"},
            {"bench/top_tb.vhd",
             "entity top_tb is\nend entity;\narchitecture sim of top_tb is\nbegin\n"
             "  dut : entity work.top;\nend architecture;\n"}},
       .expected = {.outputs = {"leaf runs"}, .absent = {"not bound"}}},
      {.what = "a vendored bench file that also declares a package the edited copy needs",
       .bench = "v_tb",
       .files = {{"hdl/vendor/v_tb.vhd",
                  "package v_pkg is\n  constant V : integer := 7;\nend package;\n"
                  "use work.v_pkg.all;\nentity v_tb is\nend entity;\n" +
                      architecture("sim", "v_tb", "v_tb of hdl/vendor")},
                 {"bench/v_tb.vhd", "use work.v_pkg.all;\nentity v_tb is\nend entity;\n" +
                                        architecture("sim", "v_tb",
                                                     "v_tb of bench with \" & integer'image(V) & "
                                                     "\"")}},
       .expected = {.outputs = {"v_tb of bench with 7"}, .absent = {"v_tb of hdl/vendor"}}},
      {.what = "architectures of a bench named in ISO 8859-1, beside it: the first by path, said",
       .bench = "prüf_tb",
       .files = {{"bench/pruef_tb.vhd", latin1("entity prüf_tb is\nend entity;\n")},
                 {"bench/pruef_1.vhd", latin1(architecture("alt", "prüf_tb", "prüf alt"))},
                 {"bench/pruef_2.vhd", latin1(architecture("sim", "prüf_tb", "prüf sim"))}},
       .expected = {.outputs = {latin1("prüf alt")},
                    .absent = {latin1("prüf sim")},
                    .warnings = {"warning: architectures of entity prüf_tb lie equally near in " +
                                 root() + "/bench/pruef_1.vhd (alt) and " + root() +
                                 "/bench/pruef_2.vhd (sim); alt in " + root() +
                                 "/bench/pruef_1.vhd runs: to run another, put it in " + root() +
                                 "/bench/pruef_tb.vhd\n"},
                    .elaborated = latin1("prüf_tb")}},
      {.what = "an architecture of the bench kept elsewhere, beside the bench's own",
       .bench = "o_tb",
       .files = {{"bench/o_tb.vhd",
                  "entity o_tb is\nend entity;\n" + architecture("sim", "o_tb", "o sim")},
                 {"hdl/board/o_board.vhd", "library unisim;\nuse unisim.vcomponents.all;\n" +
                                               architecture("board", "o_tb", "o board")}},
       .expected = {.outputs = {"o sim"}, .absent = {"o board"}}},
      {.what = "a package in two files each needed for more, one using its own",
       .bench = "w_tb",
       .files = {{"hdl/w/a.vhd", "package util is\nend package;\npackage a_pkg is\nend package;\n"},
                 {"hdl/w/b.vhd",
                  "package util is\nend package;\nuse work.util.all;\n"
                  "package b_pkg is\nend package;\n"},
                 {"bench/w_tb.vhd",
                  "use work.util.all;\nuse work.a_pkg.all;\nuse work.b_pkg.all;\n"
                  "entity w_tb is\nend entity;\n" +
                      architecture("sim", "w_tb", "w runs")}},
       // Taken from a, util would replace b's own, which b_pkg uses: it is taken from b, and a
       // analysed first.
       .expected = {.outputs = {"w runs"}}},
  };
  for (const Layout& row : rows) expect_layout(row);
}

// A bench whose name holds a letter of ISO 8859-1, in a file in that encoding: the simulator is
// given the name in the file's bytes (the letter case as the user gave it), while the output
// directory and wave file keep the name as the user wrote it. With the stand-in running GHDL, the
// bench runs; the recording stand-in shows the exact bytes, and that a name in a UTF-8 file is
// passed on unchanged.
TEST_F(BenchOne, ANameFromAnIso88591FileReachesTheSimulatorInItsBytes) {
  write("bench/pruef_tb.vhd", latin1("-- Prüfstand\nentity prüf_tb is\nend entity;\n"
                                     "architecture sim of prüf_tb is\nbegin\n  process\n  begin\n"
                                     "    report \"prüf_tb ran\";\n    wait;\n  end process;\n"
                                     "end architecture;\n"));
  for (const std::string name : {"prüf_tb", "PRüF_TB"}) {
    SCOPED_TRACE(name);
    const RunResult ran = bench_one(name);
    ASSERT_EQ(ran.status, 0) << ran.out << ran.err;
    EXPECT_TRUE(printed(ran, latin1("prüf_tb ran")));
    const auto logged = calls();
    ASSERT_EQ(logged.size(), 4u);
    EXPECT_EQ(logged[2].argv.back(), latin1(name));
    EXPECT_EQ(logged[3].command(), "-r");
    EXPECT_EQ(logged[3].argv[logged[3].argv.size() - 4], latin1(name));
    EXPECT_EQ(logged[3].argv.back(),
              "--wave=" + root() + "/target/bench/" + name + "/" + name + ".fst");
    EXPECT_TRUE(fs::exists(ws_ / "target/bench" / name / (name + ".fst")));
  }

  const EnvChanges recording = {
      {"PATH", standins_ + "/nvc-recording:" + std::string(std::getenv("PATH"))}};
  write("bench/gruen_tb.vhd", "entity grün_tb is\nend entity;\n");
  for (const auto& [name, bytes] : std::vector<std::pair<std::string, std::string>>{
           {"prüf_tb", latin1("prüf_tb")}, {"grün_tb", "grün_tb"}}) {
    SCOPED_TRACE(name);
    const RunResult recorded = bench_one(name, "2008", recording);
    ASSERT_EQ(recorded.status, 0) << recorded.out << recorded.err;
    const auto logged = calls();
    ASSERT_EQ(logged.size(), 4u);
    EXPECT_EQ(logged[2].argv.back(), bytes);
    EXPECT_EQ(logged[3].argv[logged[3].argv.size() - 4], bytes);
  }
}

// A simulator that a signal ends (killed from outside, or by the kernel for its memory) says so
// in the bench's output, as a shell would.
TEST_F(BenchOne, ASimulatorEndedByASignalSaysSo) {
  // A stand-in of the stand-in: an nvc whose simulation runs are killed the moment they start.
  const fs::path bin = home_ / "bin";
  fs::create_directories(bin);
  write_file(bin / "nvc", "#!/bin/sh\ncase \" $* \" in *\" -r \"*) kill -9 $$ ;; esac\nexec \"" +
                              standins_ + "/nvc\" \"$@\"\n");
  fs::permissions(bin / "nvc", fs::perms::owner_all);
  const RunResult killed = bench_one(
      "a_tb", "2008", {{"PATH", bin.string() + ":" + standins_ + ":" + std::getenv("PATH")}});
  EXPECT_EQ(killed.status, 1);
  EXPECT_TRUE(printed(killed, "killed by signal 9\n"));
  EXPECT_NE(killed.err.find("NVC simulation failed"), std::string::npos) << killed.err;
}

// libcurl, libgit2, cairo and fontconfig are bound on first use, and a digital bench uses none of
// them: no process of the run loads one (the dynamic loader logs every object it maps).
TEST_F(BenchOne, LoadsNoNetworkGitOrDrawingLibraries) {
  const fs::path loader_log = home_ / "ld";
  const RunResult result =
      bench_one("a_tb", "2008", {{"LD_DEBUG", "files"}, {"LD_DEBUG_OUTPUT", loader_log.string()}});
  ASSERT_EQ(result.status, 0) << result.err;
  bool agent_logged = false;
  for (const auto& entry : fs::directory_iterator(home_.path())) {
    if (!entry.path().filename().string().starts_with("ld.")) continue;
    const std::string text = read_file(entry.path());
    agent_logged = agent_logged || text.find("trov-agent") != std::string::npos;
    for (const char* library : {"libcurl.so", "libgit2.so", "libcairo.so", "libfontconfig.so"}) {
      EXPECT_EQ(text.find(library), std::string::npos) << library << " in " << entry.path();
    }
  }
  EXPECT_TRUE(agent_logged);
}

TEST_F(BenchOne, Failures) {
  write("bench/fail_tb.vhd", bench("fail_tb", "assert false report \"boom\" severity error;"));
  write("bench/syntax_tb.vhd",
        "entity syntax_tb is\nend entity;\narchitecture x of syntax_tb is\nbegin\n  oops\nend;\n");
  write("bench/twice/one.vhd", "entity dup_tb is\nend entity;\n");
  write("bench/twice/two.vhd", "entity DUP_TB is\nend entity;\n");

  const std::string std_args =
      "--std=2008 --work=target/sim/fail_tb/work -M 256m -L target/sim/fail_tb";
  const RunResult failed = bench_one("fail_tb");
  EXPECT_EQ(failed.status, 1);
  EXPECT_TRUE(failed.err.ends_with("NVC simulation failed\ncommand:\nnvc " + std_args +
                                   " -r fail_tb --dump-arrays --format=fst --wave=" + root() +
                                   "/target/bench/fail_tb/fail_tb.fst\n\n"))
      << failed.err;
  EXPECT_TRUE(printed(failed, "boom"));

  const RunResult syntax = bench_one("syntax_tb");
  EXPECT_EQ(syntax.status, 1);
  EXPECT_NE(syntax.err.find("NVC analysis failed for library 'work'\ncommand:\nnvc "),
            std::string::npos)
      << syntax.err;

  const RunResult unknown = bench_one("none_tb");
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.err,
            "Testbench error: Testbench entity 'none_tb' not found in bench directory\n");

  const RunResult twice = bench_one("dup_tb");
  EXPECT_EQ(twice.status, 1);
  EXPECT_TRUE(twice.err.starts_with("Testbench error: Multiple files contain entity 'dup_tb': [\"" +
                                    root() + "/bench/twice/"))
      << twice.err;

  const RunResult no_nvc = bench_one("a_tb", "2008", {{"PATH", "/usr/bin:/bin"}});
  EXPECT_EQ(no_nvc.status, 1);
  EXPECT_EQ(no_nvc.err,
            "Testbench error: nvc command failed : No such file or directory (os error 2)\n");

  // A bench with a `cindal.toml` takes the mixed-signal road, which reads that file first.
  write("bench/mixed_tb/cindal.toml", "netlist = [\n");
  const RunResult mixed = bench_one("mixed_tb");
  EXPECT_EQ(mixed.status, 1);
  EXPECT_TRUE(mixed.err.starts_with("Configuration error: Failed to parse cindal.toml: "))
      << mixed.err;
  fs::remove_all(ws_ / "bench/mixed_tb");

  fs::remove_all(ws_ / "bench");
  const RunResult no_bench = bench_one("a_tb");
  EXPECT_EQ(no_bench.status, 1);
  EXPECT_EQ(no_bench.err, "Testbench error: No 'bench' directory found in " + root() + "\n");
  const auto logged = calls();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].library(), "my_lib");
}

// A dependency name that would take its library out of the build directory ("../" in nvc's
// `--work` directory) or into another one (nvc's NAME:PATH form) is refused before nvc is called,
// and nothing is made for it.
TEST_F(BenchOne, DependencyNamesThatLeaveTheBuildDirectoryAreRefused) {
  for (const std::string name : {"../../../escaped", "lib:out"}) {
    write("trov.toml", "[workspace]\nname = \"w\"\nversion = \"0\"\n[dependencies]\n\"" + name +
                           "\" = { path = \"dep-lib\", src = [\".\"] }\n");
    const RunResult refused = bench_one("a_tb");
    EXPECT_EQ(refused.status, 1) << name;
    EXPECT_EQ(refused.err, "Configuration error: Invalid dependency name '" + name +
                               "' declared in " + root() +
                               "/trov.toml: a dependency name is ASCII letters, "
                               "digits, '-' and '_', beginning with a letter\n")
        << name;
    EXPECT_TRUE(calls().empty()) << name;
  }
  EXPECT_FALSE(fs::exists(ws_ / "escaped"));
  for (auto it = fs::recursive_directory_iterator(ws_.path());
       it != fs::recursive_directory_iterator(); ++it)
    EXPECT_EQ(it->path().filename().string().find(':'), std::string::npos) << it->path();
}

// Design units apart from the units they complete, as people write them: the dependency library's
// architecture in a file of its own (listed before its entity), a package body in its own file
// that only elaboration needs, and a design of every kind of unit whose bench instantiates a
// configuration. Each bench runs with its files collected, not listed by hand.
TEST_F(BenchOne, UnitsInFilesOfTheirOwnAreAnalysedAndCollected) {
  write("dep-lib/a_scaler_rtl.vhd",
        "architecture rtl of scaler is\nbegin\n  y <= x * 3;\nend architecture;\n");
  write("dep-lib/scaler.vhd",
        "entity scaler is\n  port (x : in integer; y : out integer);\nend entity;\n");
  write("hdl/twice_body.vhd",
        "package body Twice is\n  function double(x : integer) return integer is\n  begin\n"
        "    return 2 * x;\n  end function;\nend package body;\n");
  write("hdl/twice.vhd",
        "package twice is\n  function double(x : integer) return integer;\nend package;\n");
  write("bench/body_tb.vhd",
        "use work.TWICE.all;\nentity body_tb is\nend entity;\narchitecture sim of body_tb is\n"
        "begin\n  process\n  begin\n    report \"double is \" & integer'image(double(21));\n"
        "    wait;\n  end process;\nend architecture;\n");
  expect_runs_printing("a_tb", "sum is 5");

  ASSERT_NO_FATAL_FAILURE(expect_runs_printing("body_tb", "double is 42"));
  const auto logged = calls();
  ASSERT_GE(logged.size(), 2u);
  const auto& analysed = logged[1].argv;
  EXPECT_TRUE(std::any_of(analysed.begin(), analysed.end(),
                          [](const std::string& f) { return f.ends_with("hdl/twice_body.vhd"); }));

  // The design declares its own `types` and `adder`: the workspace's make way for it.
  for (const char* replaced :
       {"hdl/types.vhd", "hdl/adder.vhd", "bench/a_tb.vhd", "bench/b_tb.vhd"}) {
    fs::remove(ws_ / replaced);
  }
  for (const auto& entry : fs::directory_iterator(fs::path(TROV_CORE_TESTDATA) / "design_units")) {
    const std::string name = entry.path().filename().string();
    write((name == "units_tb.vhd" ? "bench/" : "hdl/units/") + name, read_file(entry.path()));
  }
  expect_runs_printing("units_tb", "units ok: 5");
}

// The harness fixture (trov-core/testdata/harness): where each file goes in the workspace.
std::vector<std::pair<std::string, std::string>> harness_files() {
  std::vector<std::pair<std::string, std::string>> files;
  for (const auto& entry : fs::directory_iterator(fs::path(TROV_CORE_TESTDATA) / "harness")) {
    const std::string name = entry.path().filename().string();
    files.emplace_back((name == "counter.vhd" ? "hdl/" : "bench/counter/") + name,
                       read_file(entry.path()));
  }
  return files;
}

// Benches as people lay them out, each run with its files collected, not listed by hand: the
// bench's own file is ordered with what completes it and what it needs. Each row's files are
// written over the workspace of the fixture (and removed after the row); `before` pairs name files
// (by their ends) that the analysis must take in that order, and `configurations` are elaborated
// and run afterwards with the libraries the run left.
TEST_F(BenchOne, BenchesAsPeopleLayThemOut) {
  // a_tb of the fixture, its entity and its architecture apart; the architecture's file comes
  // after the entity's in the listing, so only the ordering puts the entity first.
  const std::string a_tb =
      bench("a_tb", "assert to_integer(s) = EXPECTED report \"wrong sum\" severity error;");
  const std::size_t split = a_tb.find("architecture");
  const std::string context = a_tb.substr(0, a_tb.find("entity"));
  std::vector<Layout> layouts{
      {.what = "entity and architecture apart",
       .bench = "a_tb",
       .files = {{"bench/a_tb.vhd", a_tb.substr(0, split)},
                 {"bench/a_tb_arch.vhd", context + a_tb.substr(split)}},
       .expected = {.outputs = {"sum is 5"},
                    .before = {{"hdl/types.vhd", "bench/a_tb.vhd"},
                               {"bench/a_tb.vhd", "bench/a_tb_arch.vhd"}}}},
      {.what = "a harness whose test cases configure it from files of their own",
       .bench = "counter_tb",
       .files = harness_files(),
       .expected = {.outputs = {"passed"},
                    .before = {{"hdl/counter.vhd", "counter/counter_tb.vhd"}}}},
      // A configuration of the bench that nothing names is no part of its run.
      {.what = "architecture and configuration apart, listed before the entity",
       .bench = "conf_tb",
       .files = {{"bench/conf/a_sim.vhd",
                  "use work.types.all;\narchitecture sim of conf_tb is\nbegin\n  process begin\n"
                  "    report \"conf runs with W = \" & integer'image(W);\n    wait;\n"
                  "  end process;\nend architecture;\n"},
                 {"bench/conf/b_conf.vhd",
                  "configuration conf_cfg of conf_tb is\n  for sim\n  end for;\nend "
                  "configuration;\n"},
                 {"bench/conf/conf_tb.vhd", "entity conf_tb is\nend entity;\n"}},
       .expected = {.outputs = {"conf runs with W = 8"},
                    .before = {{"conf/conf_tb.vhd", "conf/a_sim.vhd"},
                               {"hdl/types.vhd", "conf/a_sim.vhd"}},
                    .left_out = {"conf/b_conf.vhd"}}},
      {.what = "packages with their bodies apart, one of them declared with the bench",
       .bench = "next_tb",
       .files = {{"hdl/calc/a_calc_body.vhd",
                  "package body calc is\n  function triple(x : integer) return integer is\n"
                  "  begin\n    return 3 * x;\n  end function;\nend package body;\n"},
                 {"hdl/calc/calc.vhd",
                  "package calc is\n  function triple(x : integer) return integer;\nend "
                  "package;\n"},
                 {"bench/next/a_next_body.vhd",
                  "package body tb_next is\n  function next_of(x : integer) return integer is\n"
                  "  begin\n    return x + 1;\n  end function;\nend package body;\n"},
                 {"bench/next/next_tb.vhd",
                  "package tb_next is\n  function next_of(x : integer) return integer;\nend "
                  "package;\n\nuse work.tb_next.all;\nuse work.calc.all;\nentity next_tb is\nend "
                  "entity;\narchitecture sim of next_tb is\nbegin\n  process begin\n"
                  "    report \"next is \" & integer'image(next_of(triple(2)));\n    wait;\n"
                  "  end process;\nend architecture;\n"}},
       .expected = {.outputs = {"next is 7"},
                    .before = {{"calc/calc.vhd", "calc/a_calc_body.vhd"},
                               {"next/next_tb.vhd", "next/a_next_body.vhd"}}}},
      {.what = "a context declaration",
       .bench = "ctx_tb",
       .files = {{"bench/ctx/ctx_tb.vhd",
                  "context work.tb_ctx;\nentity ctx_tb is\nend entity;\narchitecture sim of "
                  "ctx_tb is\n  signal s : std_logic := '1';\nbegin\n  process begin\n"
                  "    report \"context gives \" & integer'image(SCALE) & \" and \" & "
                  "std_logic'image(s);\n    wait;\n  end process;\nend architecture;\n"},
                 {"bench/ctx/tb_ctx.vhd",
                  "context tb_ctx is\n  library ieee;\n  use ieee.std_logic_1164.all;\n"
                  "  library my_lib;\n  use my_lib.util.all;\nend context;\n"}},
       .expected = {.outputs = {"context gives 3 and '1'"},
                    .before = {{"ctx/tb_ctx.vhd", "ctx/ctx_tb.vhd"}}}},
      {.what = "the test control declared beside a test case: only a component closes the cycle",
       .bench = "tc_tb",
       .files = {{"bench/tc/a_case.vhd",
                  "entity ctl is\nend entity;\narchitecture one of ctl is\nbegin\n"
                  "  process begin\n    report \"case one runs\";\n    wait;\n  end process;\n"
                  "end architecture;\nconfiguration tc_one of tc_tb is\n  for sim\n"
                  "    for c : ctl\n      use entity work.ctl(one);\n    end for;\n  end for;\n"
                  "end configuration;\n"},
                 {"bench/tc/tc_tb.vhd",
                  "entity tc_tb is\nend entity;\narchitecture sim of tc_tb is\n"
                  "  component ctl is\n  end component;\nbegin\n  c : ctl;\nend architecture;\n"}},
       .expected = {.outputs = {"case one runs"},
                    .before = {{"tc/tc_tb.vhd", "tc/a_case.vhd"}},
                    .configurations = {"tc_one"}}},
      {.what = "a cycle the files really close",
       .bench = "cyc_tb",
       .files = {{"bench/cyc/cyc_tb.vhd",
                  "package cyc_pkg is\n  constant N : integer := 1;\nend package;\n"
                  "entity cyc_tb is\nend entity;\narchitecture sim of cyc_tb is\nbegin\n"
                  "  h : entity work.cyc_helper;\nend architecture;\n"},
                 {"bench/cyc/helper.vhd",
                  "use work.cyc_pkg.all;\nentity cyc_helper is\nend entity;\n"
                  "architecture a of cyc_helper is\nbegin\n  assert N = 1;\nend architecture;\n"}},
       .expected = {.error = "Dependency error: Got circular dependency\n"}},
  };
  // The harness: each test case's file after the bench's and the test control's, all eight
  // listed before the bench's file; and each configuration elaborates and passes.
  for (int n = 1; n <= 8; ++n) {
    const std::string test_case = fmt::format("counter/case_{}.vhd", n);
    layouts[1].expected.before.emplace_back("counter/counter_tb.vhd", test_case);
    layouts[1].expected.before.emplace_back("counter/test_ctrl.vhd", test_case);
    layouts[1].expected.configurations.push_back(fmt::format("counter_tb_case_{}", n));
  }
  for (const Layout& layout : layouts) expect_layout(layout);
}

TEST_F(BenchOne, ALinkLoopUnderBenchEnds) {
  fs::create_directory_symlink("..", ws_ / "bench/common/up");
  const RunResult result = bench_one("a_tb");
  EXPECT_EQ(result.status, 0) << result.err;
}

// A bench whose directory is a Cargo package: cargo builds its cdylib and nvc loads it.
class BenchLibraries : public BenchOne {
 protected:
  void bench_package(const std::string& extra_manifest = "") {
    write("bench/lib_tb/lib_tb.vhd",
          "entity lib_tb is\nend entity;\narchitecture s of lib_tb is\nbegin\n"
          "  process begin report \"lib bench\"; wait; end process;\nend architecture;\n");
    write("bench/lib_tb/Cargo.toml",
          "[package]\nname = \"bench-lib\"\nversion = \"0.1.0\"\nedition = \"2021\"\n\n"
          "[lib]\ncrate-type = [\"cdylib\"]\npath = \"lib.rs\"\n" +
              extra_manifest);
    write("bench/lib_tb/lib.rs", "#[no_mangle]\npub extern \"C\" fn bench_value() -> u32 { 7 }\n");
  }

  // The last call must load the library cargo reported and hand it to GPI_USERS.
  void expect_loaded(const std::string& where) {
    const RunResult result = bench_one("lib_tb");
    ASSERT_EQ(result.status, 0) << where << result.out << result.err;
    const auto logged = calls();
    ASSERT_FALSE(logged.empty());
    const Call& run = logged.back();
    ASSERT_EQ(run.command(), "-r");
    const std::string load = run.argv.back();
    ASSERT_TRUE(load.starts_with("--load=")) << where << load;
    const std::string library = load.substr(7);
    EXPECT_TRUE(library.ends_with("/debug/libbench_lib.so")) << library;
    EXPECT_TRUE(fs::exists(library)) << library;
    EXPECT_EQ(run.env_value("GPI_USERS"), library) << where;
  }
};

TEST_F(BenchLibraries, WorkspaceInBenchAtRootOrNone) {
  bench_package();
  expect_loaded("no workspace");
  EXPECT_TRUE(fs::exists(ws_ / "bench/lib_tb/target/debug/libbench_lib.so"));
  fs::remove_all(ws_ / "bench/lib_tb/target");

  write("bench/Cargo.toml", "[workspace]\nmembers = [\"lib_tb\"]\nresolver = \"2\"\n");
  expect_loaded("workspace in bench");
  EXPECT_TRUE(fs::exists(ws_ / "bench/target/debug/libbench_lib.so"));
  fs::remove(ws_ / "bench/Cargo.toml");
  fs::remove_all(ws_ / "bench/target");

  write("Cargo.toml", "[workspace]\nmembers = [\"bench/lib_tb\", \"helper\"]\nresolver = \"2\"\n");
  write("helper/Cargo.toml",
        "[package]\nname = \"helper\"\nversion = \"0.1.0\"\nedition = \"2021\"\n");
  write("helper/src/lib.rs", "pub fn seven() -> u32 { 7 }\n");
  bench_package("\n[dependencies]\nhelper = { path = \"../../helper\" }\n");
  write("bench/lib_tb/lib.rs",
        "#[no_mangle]\npub extern \"C\" fn bench_value() -> u32 { helper::seven() }\n");
  expect_loaded("workspace at the root with a path crate");
  EXPECT_TRUE(fs::exists(ws_ / "target/debug/libbench_lib.so"));
}

TEST_F(BenchLibraries, BrokenPackages) {
  bench_package();
  write("bench/lib_tb/lib.rs", "this is not rust\n");
  const RunResult failed = bench_one("lib_tb");
  EXPECT_EQ(failed.status, 1);
  EXPECT_TRUE(failed.err.starts_with("Testbench error: cargo build failed:\n")) << failed.err;
  EXPECT_NE(failed.err.find("error"), failed.err.find("cargo build failed") + 100000);

  write("bench/lib_tb/Cargo.toml", "[package\nname = 1\n");
  const RunResult unparsable = bench_one("lib_tb");
  EXPECT_EQ(unparsable.status, 1);
  EXPECT_TRUE(unparsable.err.starts_with("Deserialization error: ")) << unparsable.err;
  for (const Call& call : calls()) EXPECT_NE(call.command(), "-r");

  // A manifest without a package is no library: the bench simply runs.
  write("bench/lib_tb/Cargo.toml", "[workspace]\n");
  const RunResult plain = bench_one("lib_tb");
  EXPECT_EQ(plain.status, 0) << plain.err;
  EXPECT_FALSE(calls().back().argv.back().starts_with("--load="));
}

/// Whether the environment of process `pid` holds the entry `marker` ("NAME=value").
bool carries(pid_t pid, const std::string& marker) {
  // A process may end while it is looked at; a zombie's environment reads as empty.
  const std::string environ =
      platform::fs::testing::read_vanishing_file("/proc/" + std::to_string(pid) + "/environ");
  std::size_t at = 0;
  while (at < environ.size()) {
    const std::size_t end = std::min(environ.find('\0', at), environ.size());
    if (environ.compare(at, end - at, marker) == 0) return true;
    at = end + 1;
  }
  return false;
}

/// The running processes whose environment holds the entry `marker`, but `except`.
std::vector<pid_t> processes_carrying(const std::string& marker, pid_t except) {
  std::vector<pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    if (pid != except && carries(pid, marker)) out.push_back(pid);
  }
  return out;
}

/// Kills those of `pids` that still carry `marker` (as their pins go): each is pinned first and
/// looked at again, so that a process that ended since it was listed, its pid now another's, is
/// left alone.
void kill_carrying(const std::vector<pid_t>& pids, const std::string& marker) {
  for (Pinned& pin : pin_all(pids)) {
    if (!carries(pin.pid(), marker)) pin.let_go();
  }
}

// Stopped by SIGTERM, by Ctrl-C (SIGINT) or by a closed terminal (SIGHUP) while its simulation
// runs for ever, bench-one ends everything it started, though the simulator runs in a process
// group of its own, then ends of that signal.
TEST_F(BenchOne, AStopSignalEndsEverythingItStartedThenTheCommandOfThatSignal) {
  write("bench/endless_tb.vhd",
        "entity endless_tb is\nend entity;\narchitecture sim of endless_tb is\n"
        "  signal clk : bit := '0';\nbegin\n  clk <= not clk after 5 ns;\nend architecture;\n");
  for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
    // The stand-in holds the simulation until the FIFO of the bench's name there is written to;
    // the hold directory, unique to this run, marks every process of it.
    TempDir hold;
    const std::string fifo = (hold.path() / "endless_tb").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string marker = "NVC_STANDIN_HOLD=" + hold.path().string();
    trov_test::Started started(bench_one_argv("endless_tb", "2008"),
                               bench_one_env({{"NVC_STANDIN_HOLD", hold.path().string()}}),
                               (home_ / "out").string());
    const pid_t command = started.pid();
    const Pinned pinned_command(command);
    ASSERT_TRUE(pinned_command.valid());
    // The simulation starts once the FIFO has a writer; GHDL analyses and elaborates first.
    int writer = -1;
    for (int i = 0; i < 60000 && writer < 0; ++i) {
      writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (writer < 0 && pinned_command.ended_within(std::chrono::milliseconds(10))) break;
    }
    ASSERT_GE(writer, 0) << "the simulation never started: " << started.err();
    ::close(writer);
    // The signal comes once the simulation runs: GHDL's back end (which /usr/bin/ghdl, a shell
    // script, becomes) under the stand-in's shell. Before that, the stand-in's shells and the
    // `cat` that held it come and go. A busy machine (or a sanitized agent) may take long to get
    // there: minutes, not seconds.
    std::vector<pid_t> running;
    const auto simulating = [&] {
      for (const pid_t pid : running) {
        const std::string comm = platform::fs::testing::read_vanishing_file(
            fs::path("/proc") / std::to_string(pid) / "comm");
        if (comm.starts_with("ghdl-")) return true;
      }
      return false;
    };
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (!simulating() && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      running = processes_carrying(marker, command);
    }
    EXPECT_TRUE(simulating()) << "signal " << sig << ": " << running.size() << " processes";
    EXPECT_GE(running.size(), 2u) << sig;

    // A child of this test, not reaped until `wait` below.
    ASSERT_EQ(::kill(command, sig), 0);
    EXPECT_TRUE(pinned_command.ended_within(std::chrono::seconds(60)))
        << "bench-one did not end on signal " << sig;
    std::vector<pid_t> left = processes_carrying(marker, command);
    for (int i = 0; i < 4000 && !left.empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      left = processes_carrying(marker, command);
    }
    EXPECT_TRUE(left.empty()) << left.size() << " processes of bench-one remain after signal "
                              << sig;
    kill_carrying(left, marker);
    EXPECT_EQ(started.wait(), 128 + sig) << started.err();
  }
}

}  // namespace
}  // namespace trov_test::bench_one
