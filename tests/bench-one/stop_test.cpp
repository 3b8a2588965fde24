// File: tests/bench-one/stop_test.cpp
// A stop signal that comes while `trov-agent bench-one` is still finding and ordering the files of
// a bench in a large workspace: the command ends of it at once, not once that work is done. nvc
// is the recording stand-in (tests/standins/nvc-recording), which runs nothing.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "bench_one.hpp"
#include "platform/testing/pinned.hpp"

namespace trov_test::bench_one {
namespace {

using namespace std::chrono_literals;
using platform::testing::Pinned;
using platform::testing::read_vanishing_file;

/// How many packages the bench uses: enough that finding and ordering its files takes seconds of
/// processor time, far more than a stopped command may take to end.
constexpr int kPackages = 30'000;

/// The processor time (user and system) the process `pid` has used so far.
std::chrono::microseconds processor_time_of(pid_t pid) {
  // The fields after the command's name, which ends at the last ")": utime and stime are the
  // 14th and 15th of the line, so the 12th and 13th after it.
  const std::string stat = read_vanishing_file(fmt::format("/proc/{}/stat", pid));
  std::istringstream fields(stat.substr(stat.rfind(')') + 1));
  std::string field;
  long long ticks = 0;
  for (int i = 1; i <= 13 && fields >> field; ++i) {
    if (i >= 12) ticks += std::stoll(field);
  }
  return std::chrono::microseconds(ticks * 1'000'000 / ::sysconf(_SC_CLK_TCK));
}

/// The processor time this process's reaped children have used.
std::chrono::microseconds children_processor_time() {
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  const auto of = [](const timeval& t) {
    return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec);
  };
  return of(usage.ru_utime) + of(usage.ru_stime);
}

class BenchOneStopped : public BenchOne {
 protected:
  /// In place of the fixture's design: a workspace whose bench `big_tb` uses each of `count`
  /// packages (`use work.p_N.all;`), which lie in directories of a thousand under `hdl`.
  void write_large_workspace(int count) {
    clear_workspace();
    std::string uses;
    for (int n = 0; n < count; ++n) {
      write(fmt::format("hdl/g{}/p_{}.vhd", n / 1000, n),
            fmt::format("package p_{0} is\n  constant c_{0} : integer := {0};\nend package;\n", n));
      uses += fmt::format("use work.p_{}.all;\n", n);
    }
    write("bench/big_tb.vhd",
          uses +
              "entity big_tb is\nend entity;\narchitecture sim of big_tb is\nbegin\n"
              "end architecture;\n");
  }
};

// SIGTERM once the run has made its build directory, which it does right before it looks for the
// bench's files: the command must end of it before it has called the simulator, and having used
// but a small part of the processor time that the rest of an unsignalled run takes. Processor time
// rather than the clock's, since it tells the two apart however loaded the machine is.
TEST_F(BenchOneStopped, BySigtermWhileCollectingEndsAtOnce) {
  write_large_workspace(kPackages);
  // The recording stand-in, which runs nothing.
  const EnvChanges env =
      bench_one_env({{"PATH", standins_ + "/nvc-recording:" + std::getenv("PATH")}});
  const std::vector<std::string> argv = bench_one_argv("big_tb", "2008");
  const fs::path build_dir = ws_ / "target/sim/big_tb";

  const auto before_whole = children_processor_time();
  const RunResult whole = run(argv, env);
  const auto whole_run = children_processor_time() - before_whole;
  ASSERT_EQ(whole.status, 0) << whole.err;
  // The bench needs every package: the analysis names each file.
  const auto logged = calls();
  ASSERT_FALSE(logged.empty());
  ASSERT_EQ(logged.front().command(), "-a");
  EXPECT_GT(logged.front().argv.size(), static_cast<std::size_t>(kPackages));
  // The next run finds nothing of this one: no build, no words kept from its reading.
  fs::remove_all(ws_ / "target");
  fs::remove(log());

  Started started(argv, env);
  const pid_t command = started.pid();
  const Pinned pinned(command);
  ASSERT_TRUE(pinned.valid());
  const auto give_up = std::chrono::steady_clock::now() + 2min;
  while (!fs::exists(build_dir) && std::chrono::steady_clock::now() < give_up &&
         !pinned.ended_within(5ms)) {
  }
  ASSERT_TRUE(fs::exists(build_dir))
      << "bench-one never made its build directory: " << started.err();
  ASSERT_FALSE(fs::exists(log())) << "the simulator was called before the signal";
  const auto at_signal = processor_time_of(command);
  ASSERT_EQ(::kill(command, SIGTERM), 0);
  EXPECT_TRUE(pinned.ended_within(60s)) << "bench-one did not end on SIGTERM";
  const auto before_end = children_processor_time();
  EXPECT_EQ(started.wait(), 128 + SIGTERM) << started.err();
  const auto stopped_run = children_processor_time() - before_end;
  EXPECT_FALSE(fs::exists(log())) << "the simulator was called after the signal";

  // What the unsignalled run still had to do at that point, and what the stopped one did.
  const auto rest_of_run = whole_run - at_signal;
  const auto after_signal = stopped_run - at_signal;
  ASSERT_GE(rest_of_run, 1s) << "the workspace is too small to tell a prompt end from a late one";
  EXPECT_LT(after_signal * 4, rest_of_run)
      << "after the signal: " << after_signal.count()
      << " us; the rest of a whole run: " << rest_of_run.count() << " us";
}

}  // namespace
}  // namespace trov_test::bench_one
