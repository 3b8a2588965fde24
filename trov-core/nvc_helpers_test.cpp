// Tests of the nvc runner against the recording nvc stand-in (tests/standins/nvc-recording),
// which logs each call's argv and environment and replies as a script says.
#include "trov-core/nvc_helpers.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/async/run_here.hpp"
#include "platform/fs/test_tree.hpp"
#include "platform/testing/pinned.hpp"
#include "trov-core/testing/nvc_standin.hpp"

namespace trov_core::nvc_helpers {
namespace {

namespace asio = boost::asio;
using platform::async::run_here;
using platform::fs::testing::read_file;
using platform::fs::testing::write_file;
using testing::NvcRunner;
using testing::pattern_bytes;

std::vector<std::string> base(std::vector<std::string> rest) {
  std::vector<std::string> args{"--std=2008",  "--work=target/sim/x/work", "-M", "256m", "-L",
                                "target/sim/x"};
  args.insert(args.end(), rest.begin(), rest.end());
  return args;
}

TEST(NvcArgs, BaseOptionsAndCommandText) {
  EXPECT_EQ(get_base_nvc_cmd_args(VhdlStandard::Vhdl2008, "target/sim/x", "work"), base({}));
  EXPECT_EQ(get_base_nvc_cmd_args(VhdlStandard::Vhdl2019, "d/", "my_lib"),
            (Args{"--std=2019", "--work=d//my_lib", "-M", "256m", "-L", "d/"}));
  EXPECT_EQ(command_text({"-a", "a b.vhd"}), "nvc -a a b.vhd");
  // A name in the bytes of an ISO 8859-1 file is shown as it reads there.
  EXPECT_EQ(command_text({"-e", "pr\374f_tb", "pr\303\274f"}), "nvc -e pr\303\274f_tb pr\303\274f");
}

TEST_F(NvcRunner, CommandLinesAndEnvironmentsOfTheFourOperations) {
  ::setenv("GPI_USERS", "inherited", 1);
  const auto std = VhdlStandard::Vhdl2008;
  const std::string build = "target/sim/x";
  EXPECT_TRUE(run_here(run_nvc_analysis(std, build, "work", {}, Capture::No)).has_value());
  EXPECT_TRUE(run_here(run_nvc_elab(std, build, "work", "top_tb", Capture::No)).has_value());
  EXPECT_TRUE(run_here(run_nvc_sim(std, build, "work", "top_tb", "out", {"--stop-time=1us", "x"},
                                   std::nullopt, Capture::No))
                  .has_value());
  EXPECT_TRUE(
      run_here(run_nvc_sim(std, build, "work", "top_tb", "out", {}, "lib/b.so", Capture::No))
          .has_value());
  EXPECT_TRUE(run_here(run_nvc_cosim(std, build, "work", "dut", "bridge.so", "res", Capture::No))
                  .has_value());
  // A top in the bytes of its file's encoding keeps its wave file under the name given.
  EXPECT_TRUE(run_here(run_nvc_sim(std, build, "work", "pr\374f_tb", "out", {}, std::nullopt,
                                   Capture::No, "pr\303\274f_tb"))
                  .has_value());

  auto logged = calls();
  ASSERT_EQ(logged.size(), 6u);
  EXPECT_EQ(logged[5].argv, base({"-r", "pr\374f_tb", "--dump-arrays", "--format=fst",
                                  "--wave=out/pr\303\274f_tb.fst"}));
  EXPECT_EQ(logged[0].argv, base({"-a"}));
  EXPECT_EQ(logged[1].argv, base({"-e", "top_tb"}));
  EXPECT_EQ(logged[2].argv, base({"-r", "top_tb", "--stop-time=1us", "x", "--dump-arrays",
                                  "--format=fst", "--wave=out/top_tb.fst"}));
  EXPECT_EQ(logged[3].argv, base({"-r", "top_tb", "--dump-arrays", "--format=fst",
                                  "--wave=out/top_tb.fst", "--load=lib/b.so"}));
  EXPECT_EQ(logged[4].argv, base({"-r", "dut", "--load=bridge.so"}));
  // The environment is the agent's, with additions replacing variables of the same name.
  EXPECT_EQ(logged[2].env_named("GPI_USERS"), std::vector<std::string>{"GPI_USERS=inherited"});
  EXPECT_EQ(logged[3].env_named("GPI_USERS"), std::vector<std::string>{"GPI_USERS=lib/b.so"});
  EXPECT_EQ(logged[4].env_named("GPI_USERS"), std::vector<std::string>{"GPI_USERS=bridge.so"});
  EXPECT_EQ(logged[4].env_named("COCOTB_RUST_MODE"),
            std::vector<std::string>{"COCOTB_RUST_MODE=1"});
  EXPECT_EQ(logged[4].env_named("LUMETRA_OUTPUT_DIR"),
            std::vector<std::string>{"LUMETRA_OUTPUT_DIR=res"});
  EXPECT_EQ(logged[0].env_named("PATH"),
            std::vector<std::string>{"PATH=" + std::string(std::getenv("PATH"))});
}

TEST_F(NvcRunner, FailuresNameTheCommand) {
  const auto std = VhdlStandard::Vhdl2008;
  script("-a exit 1\n-e signal TERM\n-r exit 3\n");
  auto analysis = run_here(run_nvc_analysis(std, "b", "my_lib", {"a b.vhd"}, Capture::No));
  ASSERT_FALSE(analysis.has_value());
  EXPECT_EQ(analysis.error().message(),
            "NVC analysis failed for library 'my_lib'\ncommand:\nnvc --std=2008 --work=b/my_lib -M "
            "256m -L b -a a b.vhd\n");
  auto elab = run_here(run_nvc_elab(std, "b", "work", "t", Capture::No));
  ASSERT_FALSE(elab.has_value());
  EXPECT_TRUE(elab.error().is<TrovError::NvcElab>());
  auto sim = run_here(run_nvc_sim(std, "b", "work", "t", "o", {}, std::nullopt, Capture::No));
  ASSERT_FALSE(sim.has_value());
  EXPECT_TRUE(sim.error().is<TrovError::NvcSimulation>());

  ::setenv("PATH", (dir_ / "empty").c_str(), 1);
  auto missing = run_here(run_nvc_elab(std, "b", "work", "t", Capture::Yes));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(),
            "Testbench error: nvc command failed : No such file or directory (os error 2)");
}

// Redirects the process's standard output to a file while alive.
class CapturedStdout {
 public:
  explicit CapturedStdout(const std::string& file) {
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, STDOUT_FILENO);
    ::close(fd);
  }
  ~CapturedStdout() {
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
  }

 private:
  int saved_ = -1;
};

TEST_F(NvcRunner, CapturedOutputKeepsEveryByte) {
  // Megabytes on standard error before anything on standard output: both pipes are read at once.
  script("-e stderr-bytes 3000000\n-e stdout x\\377y\\n\n");
  auto elab = run_here(run_nvc_elab(VhdlStandard::Vhdl2008, "b", "generated", "t", Capture::Yes));
  ASSERT_TRUE(elab.has_value()) << elab.error().message();
  ASSERT_TRUE(elab->has_value());
  EXPECT_EQ((*elab)->stdout_bytes, "x\377y\n");
  EXPECT_TRUE((*elab)->stderr_bytes == pattern_bytes(3000000));

  // A failing captured elaboration copies both streams to the agent's standard output.
  script("-e stdout out\\n\n-e stderr err\\n\n-e exit 2\n");
  {
    CapturedStdout captured(dir_ / "stdout");
    auto failed =
        run_here(run_nvc_elab(VhdlStandard::Vhdl2008, "b", "generated", "t", Capture::Yes));
    ASSERT_FALSE(failed.has_value());
  }
  EXPECT_EQ(read_file(dir_ / "stdout"), "out\nerr\n");
}

TEST_F(NvcRunner, AnAbandonedRunGoesOnAndIsReaped) {
  const std::string pid_file = dir_ / "pid";
  script("-r pidfile " + pid_file + "\n-r sleep 0.5\n-r touch " + (dir_ / "done").string() + "\n");
  asio::io_context loop;
  asio::cancellation_signal cancel;
  bool ended = false;
  asio::co_spawn(
      loop,
      run_nvc_sim(VhdlStandard::Vhdl2008, "b", "work", "t", "o", {}, std::nullopt, Capture::No),
      asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr, auto) { ended = true; }));
  // Cancel once the stand-in has written its pid, pinned then, while it sleeps: once it has ended
  // and been reaped, its pid may name another process.
  platform::testing::Pinned nvc;
  asio::steady_timer tick(loop);
  std::function<void()> watch = [&] {
    if (!std::filesystem::exists(pid_file) || read_file(pid_file).empty()) {
      tick.expires_after(std::chrono::milliseconds(5));
      tick.async_wait([&](auto) { watch(); });
      return;
    }
    nvc = platform::testing::Pinned(std::stoi(read_file(pid_file)));
    cancel.emit(asio::cancellation_type::terminal);
  };
  watch();
  loop.run();
  EXPECT_TRUE(ended);
  EXPECT_TRUE(nvc.running()) << "nvc goes on after its waiter went away";
  EXPECT_FALSE(std::filesystem::exists(dir_ / "done"));
  // Wait for its end, then for the layer to reap it (on the layer's own thread).
  ASSERT_TRUE(nvc.ends_within_10s());
  EXPECT_TRUE(std::filesystem::exists(dir_ / "done"));
  EXPECT_TRUE(nvc.reaped_within(std::chrono::seconds(20))) << "no zombie is left";
}

// Eight runs wait on their children at once while the loop goes on: each child waits until the
// loop itself has seen all eight started. A runner that held the loop while it waited would never
// let that happen, and its children would give up (the stand-in's own 60 s limit) and fail.
TEST_F(NvcRunner, WaitsNeverHoldUpTheLoop) {
  const std::filesystem::path started = dir_ / "started";
  const std::filesystem::path go = dir_ / "go";
  std::filesystem::create_directories(started);
  script("* mark " + started.string() + "\n* await " + go.string() + "\n");
  asio::io_context loop;
  int finished = 0;
  int finished_before_go = 0;
  bool released = false;
  for (int i = 0; i < 8; ++i) {
    asio::co_spawn(loop, run_nvc_elab(VhdlStandard::Vhdl2008, "b", "work", "t", Capture::No),
                   [&](std::exception_ptr, auto result) {
                     finished += result.has_value();
                     finished_before_go += !released;
                   });
  }
  // Looks on the loop, between the runs' waits, for all eight children to have started.
  asio::steady_timer timer(loop);
  std::function<void()> look = [&] {
    const auto count = std::distance(std::filesystem::directory_iterator(started),
                                     std::filesystem::directory_iterator());
    if (count == 8) {
      released = true;
      write_file(go, "");
      return;
    }
    timer.expires_after(std::chrono::milliseconds(10));
    timer.async_wait([&](auto) { look(); });
  };
  look();
  loop.run();
  EXPECT_TRUE(released);
  EXPECT_EQ(finished, 8);
  EXPECT_EQ(finished_before_go, 0);
}

}  // namespace
}  // namespace trov_core::nvc_helpers
