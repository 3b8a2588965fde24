// File: tests/bench-one/bench_one.hpp
// The workspace the end-to-end runs of `trov-agent bench-one` share: a small design with a
// dependency library, two benches, and the calls that run the built agent there with the nvc
// stand-in (tests/standins/nvc, which runs GHDL) first on PATH; the VHDL texts the tests write
// there, and the one check of a run against what it must show.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "../agent-cli/process.hpp"
#include "platform/fs/test_tree.hpp"
#include "trov-core/testing/nvc_standin.hpp"

namespace trov_test::bench_one {

namespace fs = std::filesystem;
using platform::fs::testing::TempDir;
using platform::fs::testing::write_file;
using trov_core::testing::Call;
using trov_core::testing::read_calls;
using trov_test::EnvChanges;
using trov_test::RunResult;

inline const std::string agent = TROV_AGENT_PATH;

/// Files of a workspace: (path from the workspace root, text).
using Files = std::vector<std::pair<std::string, std::string>>;

inline constexpr char kTrovToml[] = R"([workspace]
name = "w"
version = "0"
[dependencies]
my-lib = { path = "dep-lib", src = ["."] }
)";

// A bench that checks the design's adder and reports its sum.
inline std::string bench(const std::string& entity, const std::string& check) {
  return fmt::format(R"(library ieee;
use ieee.std_logic_1164.all;
use ieee.numeric_std.all;
use work.types.all;
use work.helper.all;
entity {0} is
end entity;
architecture sim of {0} is
  signal a, b, s : unsigned(W - 1 downto 0);
begin
  dut : entity work.adder port map (a => a, b => b, s => s);
  process
  begin
    a <= to_unsigned(2, W);
    b <= to_unsigned(3, W);
    wait for 1 ns;
    report "sum is " & integer'image(to_integer(s));
    {1}
    wait;
  end process;
end architecture;
)",
                     entity, check);
}

/// An architecture whose process reports `says` (a VHDL string expression's inside: it may close
/// the literal and concatenate, `x is " & integer'image(X) & "`).
std::string architecture(const std::string& name, const std::string& entity,
                         const std::string& says);

/// An entity without ports and its one reporting architecture `sim`, after `context` clauses.
std::string reporting_entity(const std::string& entity, const std::string& says,
                             const std::string& context = "");

/// UTF-8 text with its "ü" as the one byte ISO 8859-1 has for it.
std::string latin1(std::string text);

/// Whether `run` printed `text` on either stream; the message shows the text and all it printed.
::testing::AssertionResult printed(const RunResult& run, const std::string& text);

/// What a run must show: its outputs, its warnings, the files it analyses and leaves out, or its
/// refusal.
struct Expected {
  std::vector<std::string> outputs = {};
  std::vector<std::string> absent = {};
  // Warning lines the run prints (in any order, unless `warnings_in_order`), and lines it may
  // print besides: the copies of architectures, configurations and package bodies in files already
  // named by a required line, which a run may report per unit or leave to the line about their
  // file.
  std::vector<std::string> warnings = {};
  bool warnings_in_order = false;  // the required lines come once each, in the order listed
  std::vector<std::string> allowed = {};
  // Pairs of file path ends the analysis takes in that order; parts of paths never analysed.
  std::vector<std::pair<std::string, std::string>> before = {};
  std::vector<std::string> left_out = {};
  // When not empty: every file analysed into `work`, as paths from the workspace root, in any
  // order.
  std::vector<std::string> analysed = {};
  // Configurations (named `..._N`) elaborated and run afterwards with the libraries the run left:
  // each passes and prints "case N".
  std::vector<std::string> configurations = {};
  std::string elaborated = {};  // when not empty: the top the simulator is given
  std::string error = {};       // when not empty: the run is refused with exactly this
};

/// A workspace of the fixture with a few files more, the bench to run there, and what it shows.
struct Layout {
  std::string what;  // what the row guards
  std::string bench;
  Files files;
  Expected expected;
};

class BenchOne : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* standins = std::getenv("TROV_STANDINS");
    ASSERT_NE(standins, nullptr);
    standins_ = standins;
    write("trov.toml", kTrovToml);
    write("dep-lib/util.vhd", "package util is\n  constant SCALE : integer := 3;\nend package;\n");
    write("hdl/types.vhd",
          "library my_lib;\nuse my_lib.util.all;\npackage types is\n"
          "  constant W : integer := 8 * SCALE / 3;\nend package;\n");
    write("hdl/adder.vhd",
          "library ieee;\nuse ieee.numeric_std.all;\nuse work.types.all;\n"
          "entity adder is\n  port (a, b : in unsigned(W - 1 downto 0);\n"
          "        s : out unsigned(W - 1 downto 0));\nend entity;\n"
          "architecture rtl of adder is\nbegin\n  s <= a + b;\nend architecture;\n");
    write("hdl/unused.vhd", "entity unused is\nend entity;\n");
    write("bench/common/helper.vhd",
          "package helper is\n  constant EXPECTED : integer := 5;\nend package;\n");
    write("bench/a_tb.vhd",
          bench("a_tb", "assert to_integer(s) = EXPECTED report \"wrong sum\" severity error;"));
    write("bench/b_tb.vhd", bench("b_tb", "assert false report \"b runs\" severity note;"));
  }

  void write(const std::string& rel, const std::string& text) { write_file(ws_ / rel, text); }
  /// Removes what the fixture wrote: an empty workspace whose trov.toml declares no dependency.
  void clear_workspace();
  /// Replaces the fixture's workspace by a code base kept whole in tests/bench-one/testdata/`name`,
  /// a workspace with its own trov.toml.
  void use_workspace(const std::string& name);
  void write_all(const Files& files) {
    for (const auto& [path, text] : files) write(path, text);
  }
  void remove_all(const Files& files) {
    for (const auto& [path, text] : files) fs::remove(ws_ / path);
  }

  // Runs bench-one in the workspace with the stand-in first on PATH.
  RunResult bench_one(const std::string& name, const std::string& std = "2008",
                      EnvChanges env = {}) {
    fs::remove(log());
    return trov_test::run(bench_one_argv(name, std), bench_one_env(std::move(env)));
  }
  std::vector<std::string> bench_one_argv(const std::string& name, const std::string& std) const {
    return in_workspace({agent, "bench-one", "--root", ".", "--name", name, "--build-dir",
                         "target/sim/" + name, "--std", std});
  }
  // Runs `argv` in the workspace as bench-one runs there, in bench-one's environment.
  RunResult run_in_workspace(std::vector<std::string> argv, EnvChanges env = {}) {
    return trov_test::run(in_workspace(std::move(argv)), bench_one_env(std::move(env)));
  }
  // `argv` run from the workspace's directory.
  std::vector<std::string> in_workspace(std::vector<std::string> argv) const {
    argv.insert(argv.begin(),
                {"/bin/sh", "-c", "cd \"$1\" && shift && exec \"$@\"", "sh", ws_.path()});
    return argv;
  }
  // The stand-in first on PATH, its log, a temporary HOME and the real toolchain, offline.
  EnvChanges bench_one_env(EnvChanges env) const {
    const std::string path =
        env.contains("PATH") ? *env["PATH"] : standins_ + ":" + std::getenv("PATH");
    env["PATH"] = path;
    env["NVC_STANDIN_LOG"] = log();
    env["HOME"] = home_.path();
    env["CARGO_NET_OFFLINE"] = "true";
    // A temporary HOME must not hide the toolchain.
    const std::string real_home = std::getenv("HOME");
    env["RUSTUP_HOME"] =
        std::getenv("RUSTUP_HOME") ? std::getenv("RUSTUP_HOME") : real_home + "/.rustup";
    env["CARGO_HOME"] =
        std::getenv("CARGO_HOME") ? std::getenv("CARGO_HOME") : real_home + "/.cargo";
    return env;
  }
  std::string log() const { return home_ / "nvc.log"; }
  // `--root .` as bench-one keeps it: the workspace's canonical path.
  std::string root() const { return fs::canonical(ws_.path()).string(); }
  /// The warning bench-one gives for `file` (from the workspace root), left out because its entity
  /// `entity` would replace the one `chosen` declares.
  std::string left_out_warning(const std::string& file, const std::string& entity,
                               const std::string& chosen) const {
    return left_out_line(file, "entity " + entity, chosen);
  }
  /// The same for any unit (`what`: "package util", "architecture sim of h_tb").
  std::string left_out_line(const std::string& file, const std::string& what,
                            const std::string& chosen) const {
    return "warning: not analysing " + root() + "/" + file + ": its " + what +
           " would replace the one declared in " + root() + "/" + chosen + "\n";
  }
  /// The line for the user's copy left out because `keeper`, which the run uses, is declared only
  /// in `chosen` and built on the copy there.
  std::string left_out_with_reason(const std::string& file, const std::string& what,
                                   const std::string& chosen, const std::string& keeper) const {
    std::string line = left_out_line(file, what, chosen);
    line.pop_back();
    return line + ", on which " + keeper + ", declared only there, is built: to run yours, copy " +
           keeper + " too\n";
  }
  /// The line for a copy left out because its file names `library`, which the simulator lacks.
  std::string cannot_analyse_line(const std::string& file, const std::string& library,
                                  const std::string& what, const std::string& chosen) const {
    return "warning: not analysing " + root() + "/" + file + ": it names library " + library +
           ", which the simulator will not find; its " + what + " is taken from " + root() + "/" +
           chosen + "\n";
  }
  /// The line for a copy under `bench` analysed for its other units, whose `what` is replaced.
  std::string replaced_line(const std::string& file, const std::string& what,
                            const std::string& chosen) const {
    return "warning: " + root() + "/" + file + " is analysed for what else it declares; its " +
           what + " is replaced by the one declared in " + root() + "/" + chosen + "\n";
  }
  /// The one line for two or more other copies of `what` left out.
  std::string others_line(const std::string& what, const std::string& chosen,
                          const std::vector<std::string>& files) const;
  std::vector<Call> calls() const { return read_calls(log()); }
  /// The files the last run analysed into `work`, in the order given, as paths from the workspace
  /// root; empty when nothing was.
  std::vector<std::string> analysed() const;

  /// Runs the bench `name`, which must end well and print `text`.
  void expect_runs_printing(const std::string& name, const std::string& text) {
    const RunResult run = bench_one(name);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(printed(run, text));
  }
  /// Runs `bench` and checks the run against `expected`.
  void expect_run(const std::string& bench, const Expected& expected);
  /// Runs the row's bench with its files written, and removes them afterwards.
  void expect_layout(const Layout& row) {
    SCOPED_TRACE(row.what);
    write_all(row.files);
    expect_run(row.bench, row.expected);
    remove_all(row.files);
  }
  /// Checks that the last run analysed no file ending in `tail` into `work` (its second call).
  void expect_not_analysed(const std::string& tail) const {
    const std::vector<Call> logged = calls();
    ASSERT_GE(logged.size(), 2u);
    for (const std::string& f : logged[1].argv) EXPECT_FALSE(f.ends_with(tail)) << f;
  }

  std::string standins_;
  TempDir ws_;
  TempDir home_;
};

}  // namespace trov_test::bench_one
