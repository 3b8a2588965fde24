// File: tests/standins/nvc_test.cpp
// The nvc stand-in (tests/standins/nvc) as a design sees it: a time literal without a blank before
// its unit, which nvc takes and GHDL refuses, analyses from a copy with the blank, and only such a
// literal is touched: names ending like one (ev128ns), strings, character literals, extended names
// and comments keep their text. Each case really analyses, elaborates and runs under GHDL.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "../agent-cli/process.hpp"
#include "platform/fs/test_tree.hpp"

namespace trov_test {
namespace {

using platform::fs::testing::TempDir;
using platform::fs::testing::write_file;

class NvcStandin : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* standins = std::getenv("TROV_STANDINS");
    ASSERT_NE(standins, nullptr) << "TROV_STANDINS names tests/standins";
    nvc_ = std::string(standins) + "/nvc";
  }

  /// Analyses `files` in one call into library `lib`, elaborates `top` and runs it; the output of
  /// the first step that fails, or of the run.
  RunResult analyse_and_run(const std::string& lib, const std::vector<std::string>& files,
                            const std::string& top) {
    const std::string work = "--work=" + (dir_ / lib / "work").string();
    std::vector<std::string> argv{nvc_, work, "-a"};
    argv.insert(argv.end(), files.begin(), files.end());
    const std::vector<std::vector<std::string>> steps{
        argv, {nvc_, work, "-e", top}, {nvc_, work, "-r", top}};
    RunResult result;
    for (const auto& step : steps) {
      result = run(step);
      if (result.status != 0) break;
    }
    return result;
  }

  TempDir dir_;
  std::string nvc_;
};

// One design per case: its declarations and the statements of a process that reports, and the
// report it must make.
struct Case {
  const char* what;
  std::string declarations;
  std::string statements;
  std::string says;
};

TEST_F(NvcStandin, SpacesOnlyTheTimeLiteralsVhdlReads) {
  const std::vector<Case> cases{
      {"names ending in digits and a unit stay whole", "signal ev128ns, clk_10ns, x1ns : bit;",
       "ev128ns <= '1'; clk_10ns <= '1' after 1ns; wait for 10ns;\n"
       "report bit'image(ev128ns) & bit'image(clk_10ns) & bit'image(x1ns);",
       "'1''1''0'"},
      {"decimal literals with a fraction, underscores or an exponent", "",
       "wait for 1.5ns; wait for 2_000ps; wait for 1.0E3ps; report time'image(now);", "4500000 fs"},
      {"every unit of time, in any letter case", "",
       "report time'image(1hr + 1Min + 1sec + 1MS + 1us + 1NS + 1pS + 1fs);",
       "3661001001001001001 fs"},
      {"a literal already spaced", "", "wait for 5 ns; wait for 1ns; report time'image(now);",
       "6000000 fs"},
      {"a based literal", "", "report time'image(16#A#ps);", "10000 fs"},
      {"strings keep their text, quotes doubled or not", "",
       "report \"took 10ns, \"\"1.5ns\"\"\" & time'image(3ns);", "took 10ns, \"1.5ns\"3000000 fs"},
      {"a comment's dashes in a string start no comment", "",
       "report \"a -- b\" & time'image(3ns);", "a -- b3000000 fs"},
      {"a character literal of a quote opens no string", "",
       "report character'image('\"') & time'image(4ns);", "'\"'4000000 fs"},
      {"comments are harmless; a line comment opens nothing, a delimited one ends at */", "",
       "-- wait for 10ns; /* opens nothing\nwait for 1ns;\n"
       "/* wait for 10ns;\n \" */ wait for 3ns; report time'image(now);",
       "4000000 fs"},
      {"a carriage return ends a comment", "", "-- a note\rwait for 7ns;\rreport time'image(now);",
       "7000000 fs"},
      {"an extended name keeps its text", "signal \\v 1ns\\ : time := 2ns;",
       "wait for 0ns; report \\v 1ns\\'simple_name & \" \" & time'image(\\v 1ns\\);",
       "\\v 1ns\\ 2000000 fs"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string lib = "l" + std::to_string(n++);
    const std::string file = (dir_ / (lib + ".vhd")).string();
    write_file(file, fmt::format("entity t is end;\narchitecture a of t is\n  {}\nbegin\n"
                                 "  process begin\n    {}\n    wait;\n  end process;\nend;\n",
                                 c.declarations, c.statements));
    RunResult result = analyse_and_run(lib, {file}, "t");
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_NE(result.out.find("(report note): " + c.says + "\n"), std::string::npos)
        << result.out << result.err;
  }
}

// A cores library's shape: a core whose ports end like time literals, and a bench, each with
// literals to space, analysed in one call with a file that needs none between them.
TEST_F(NvcStandin, ACoreWithAPortNamedEv128nsRuns) {
  const std::string core = (dir_ / "cores/event_core.vhd").string();
  write_file(core,
             "entity event_core is\n"
             "  port (ev128ns : in bit; clk_10ns : out bit);\n"
             "end;\n"
             "architecture rtl of event_core is\n"
             "  signal x1ns : bit;\n"
             "begin\n"
             "  x1ns <= ev128ns;\n"
             "  clk_10ns <= x1ns after 1ns;\n"
             "end;\n");
  const std::string pkg = (dir_ / "cores/timing.vhd").string();
  write_file(pkg, "package timing is constant settle : time := 10 ns; end;\n");
  const std::string bench = (dir_ / "bench/event_tb.vhd").string();
  write_file(bench,
             "use work.timing.all;\n"
             "entity event_tb is end;\n"
             "architecture sim of event_tb is\n"
             "  signal ev128ns, clk_10ns : bit;\n"
             "begin\n"
             "  dut : entity work.event_core port map (ev128ns => ev128ns, clk_10ns => clk_10ns);\n"
             "  process begin\n"
             "    ev128ns <= '1';\n"
             "    wait for 2ns;\n"
             "    report \"clk_10ns=\" & bit'image(clk_10ns) & \" at \" & time'image(now);\n"
             "    wait for settle;\n"
             "    wait;\n"
             "  end process;\n"
             "end;\n");
  RunResult result = analyse_and_run("build", {core, pkg, bench}, "event_tb");
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_NE(result.out.find("(report note): clk_10ns='1' at 2000000 fs\n"), std::string::npos)
      << result.out << result.err;
}

}  // namespace
}  // namespace trov_test
