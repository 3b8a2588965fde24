// File: platform/process/process_test.cpp
// Starting, waiting for, signalling and dropping real children (sh, sleep, cat, true), and what a
// child sees of the agent: descriptors, signal state, environment, process group.
#include "platform/process/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <latch>
#include <vector>

#include "platform/async/runtime.hpp"
#include "platform/fs/test_tree.hpp"
#include "platform/process/io.hpp"
#include "platform/process/processors.hpp"
#include "platform/process/test_support.hpp"

namespace platform::process {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using platform::fs::testing::TempDir;
using platform::fs::testing::write_file;
using testing::children_of_this_process;
using testing::ended_within;
using testing::eventually;
using testing::open_descriptors;
using testing::run_on_loop;

/// Runs the command to its end and gives its status and output.
Output run(const Command& command) {
  auto child = spawn(command);
  EXPECT_TRUE(child.has_value()) << (child ? "" : platform::report(child.error()));
  if (!child) return Output{ExitStatus::exited(-1), "", ""};
  auto output = run_on_loop([&] { return collect_output(*child); });
  EXPECT_TRUE(output.has_value()) << (output ? "" : platform::report(output.error()));
  return output ? *output : Output{ExitStatus::exited(-1), "", ""};
}

/// The first line read from `pipe`.
std::expected<std::optional<Line>, platform::IoError> first_line(platform::fs::Fd pipe) {
  return run_on_loop(
      [&]() -> asio::awaitable<std::expected<std::optional<Line>, platform::IoError>> {
        LineReader reader(co_await asio::this_coro::executor, std::move(pipe));
        co_return co_await reader.next();
      });
}

/// The first `count` lines read from `pipe` (fewer if it ends before).
std::vector<std::string> first_lines(platform::fs::Fd pipe, std::size_t count) {
  return run_on_loop([&]() -> asio::awaitable<std::vector<std::string>> {
    LineReader reader(co_await asio::this_coro::executor, std::move(pipe));
    std::vector<std::string> lines;
    while (lines.size() < count) {
      auto line = co_await reader.next();
      if (!line || !*line) break;
      lines.push_back((*line)->text);
    }
    co_return lines;
  });
}

/// The layer's own descriptors (its process threads' epoll and eventfd) are made by the first
/// start; tests that count descriptors start one child before taking their baseline.
void warm_up() { run(Command("true")); }

Command shell(std::string script) {
  return Command("sh")
      .args({"-c", std::move(script)})
      .standard_output(Stdio::Pipe)
      .standard_error(Stdio::Pipe);
}

TEST(Spawn, ReportsExitCodesAndSignalsExactly) {
  struct Case {
    std::string script;
    ExitStatus expected;
    std::string described;
  };
  const std::vector<Case> cases = {
      {"exit 0", ExitStatus::exited(0), "exit code 0"},
      {"exit 3", ExitStatus::exited(3), "exit code 3"},
      {"exit 255", ExitStatus::exited(255), "exit code 255"},
      {"kill -TERM $$", ExitStatus::signaled(SIGTERM), "signal 15 (SIGTERM)"},
      {"kill -KILL $$", ExitStatus::signaled(SIGKILL), "signal 9 (SIGKILL)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    const Output output = run(shell(c.script));
    EXPECT_EQ(output.status, c.expected);
    EXPECT_EQ(output.status.describe(), c.described);
    EXPECT_EQ(output.status.success(), c.script == "exit 0");
    EXPECT_EQ(output.status.code().has_value(), !c.expected.signal().has_value());
  }
}

TEST(Spawn, PassesArgumentsWithoutAShellAndSetsEnvironmentAndDirectory) {
  TempDir dir;
  const Output args =
      run(Command("printf").args({"%s\\n", "a b", "$HOME", "*", ""}).standard_output(Stdio::Pipe));
  EXPECT_EQ(args.standard_output, "a b\n$HOME\n*\n\n");

  const Output added = run(shell("echo \"$TROV_A|$TROV_B|${HOME+home-set}\"; pwd")
                               .env("TROV_A", "one")
                               .env("TROV_B", "two")
                               .env("TROV_B", "three")
                               .cwd(dir.path()));
  EXPECT_EQ(added.standard_output, "one|three|home-set\n" + dir.path().string() + "\n");

  const Output exact = run(Command("/bin/sh")
                               .args({"-c", "echo \"${HOME-unset}|$TROV_A\""})
                               .standard_output(Stdio::Pipe)
                               .clear_env()
                               .env("TROV_A", "only"));
  EXPECT_EQ(exact.standard_output, "unset|only\n");
}

TEST(Spawn, SearchesTheChildsPathForAName) {
  TempDir dir;
  write_file(dir / "trov-hello", "#!/bin/sh\necho hello from $0\n", 0755);
  const Output output =
      run(Command("trov-hello")
              .env("PATH", "/nonexistent:" + dir.path().string() + ":/bin:/usr/bin")
              .standard_output(Stdio::Pipe));
  EXPECT_TRUE(output.status.success());
  EXPECT_EQ(output.standard_output, "hello from " + dir.path().string() + "/trov-hello\n");
}

TEST(Spawn, NullInputReadsAsEndAndNullOutputVanishes) {
  const Output output =
      run(Command("cat").standard_input(Stdio::Null).standard_output(Stdio::Pipe));
  EXPECT_TRUE(output.status.success());
  EXPECT_EQ(output.standard_output, "");
  const Output quiet = run(shell("echo lost; echo kept >&2").standard_output(Stdio::Null));
  EXPECT_EQ(quiet.standard_output, "");
  EXPECT_EQ(quiet.standard_error, "kept\n");
}

TEST(Spawn, FailuresNameTheProgramAndLeaveNothingBehind) {
  TempDir dir;
  write_file(dir / "not-executable", "#!/bin/sh\necho never\n", 0644);
  ::mkdir((dir / "sub").c_str(), 0755);
  write_file(dir / "sub/trov-named", "#!/bin/sh\n", 0644);
  struct Case {
    Command command;
    std::string message;
  };
  const std::string no_such = "No such file or directory (os error 2)";
  std::vector<Case> cases = {
      {Command("trov-no-such-program"), "starting trov-no-such-program: " + no_such},
      {Command(dir / "missing"), "starting " + (dir / "missing").string() + ": " + no_such},
      {Command(dir.path()), "starting " + dir.path().string() + ": Is a directory (os error 21)"},
      {Command(dir / "not-executable"),
       "starting " + (dir / "not-executable").string() + ": Permission denied (os error 13)"},
      {Command("trov-named").env("PATH", dir / "sub"),
       "starting trov-named: Permission denied (os error 13)"},
      {Command("true").cwd(dir / "missing"),
       "starting true in " + (dir / "missing").string() + ": " + no_such},
      {Command(""), "starting : " + no_such},
  };
  if (::geteuid() == 0) {
    // Root may execute a file without execute bits only when some execute bit is set; a mode of
    // 0644 is refused for root too, so the case above holds either way.
  }
  warm_up();
  const std::size_t descriptors = open_descriptors();
  const auto children = children_of_this_process();
  for (auto& c : cases) {
    auto child = spawn(c.command.standard_output(Stdio::Pipe).standard_error(Stdio::Pipe));
    ASSERT_FALSE(child.has_value()) << c.message;
    EXPECT_EQ(platform::report(child.error()), c.message);
  }
  EXPECT_EQ(open_descriptors(), descriptors);
  EXPECT_EQ(children_of_this_process(), children);
}

TEST(Spawn, ChildSeesOnlyItsThreeDescriptorsDefaultSignalsAndAnEmptyMask) {
  // The agent's state that must not leak: a descriptor without close-on-exec, an ignored SIGPIPE
  // and a blocked signal in the starting thread.
  const int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 3);
  auto old_pipe = ::signal(SIGPIPE, SIG_IGN);
  sigset_t blocked, old_mask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &blocked, &old_mask);

  for (OnDrop policy : {OnDrop::KillGroup, OnDrop::RunToEnd}) {
    const Output fds = run(shell("ls /proc/$$/fd").on_drop(policy));
    EXPECT_EQ(fds.standard_output, "0\n1\n2\n");
    // cat is the child itself, not a shell that might change its own signal state.
    const Output status = run(Command("grep")
                                  .args({"-E", "^Sig(Blk|Ign)", "/proc/self/status"})
                                  .standard_output(Stdio::Pipe)
                                  .on_drop(policy));
    EXPECT_EQ(status.standard_output, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
  }

  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::signal(SIGPIPE, old_pipe);
  ::close(leaked);
}

TEST(Spawn, ChildLeadsItsOwnProcessGroup) {
  auto child = spawn(Command("sleep").arg("1000"));
  ASSERT_TRUE(child.has_value());
  const auto fields = testing::stat_fields(child->pid());
  ASSERT_GT(fields.size(), 3u);
  EXPECT_EQ(fields[2], std::to_string(child->pid()));  // its process group
  EXPECT_NE(fields[2], std::to_string(::getpgrp()));
}

TEST(Child, SignalReachesTheGroupAndWaitReportsIt) {
  auto child = spawn(Command("sleep").arg("1000"));
  ASSERT_TRUE(child.has_value());
  auto running = child->try_wait();
  ASSERT_TRUE(running.has_value());
  EXPECT_FALSE(running->has_value());
  ASSERT_TRUE(child->signal(SIGTERM).has_value());
  auto status = run_on_loop([&] { return child->wait(); });
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, ExitStatus::signaled(SIGTERM));
  // A second wait and a try_wait give the same status at once.
  EXPECT_EQ(*run_on_loop([&] { return child->wait(); }), ExitStatus::signaled(SIGTERM));
  EXPECT_EQ(**child->try_wait(), ExitStatus::signaled(SIGTERM));
}

TEST(Child, DroppingAKillGroupHandleKillsGrandchildrenToo) {
  std::set<pid_t> members;
  std::vector<int> watched;
  pid_t leader;
  {
    auto child = spawn(shell("sleep 1000 & sleep 1000 & echo ready; wait"));
    ASSERT_TRUE(child.has_value());
    leader = child->pid();
    auto line = first_line(child->take_stdout());
    ASSERT_TRUE(line.has_value() && line->has_value());
    EXPECT_EQ((*line)->text, "ready");
    members = testing::members_of_group(leader);
    EXPECT_EQ(members.size(), 3u);  // the shell and its two sleeps
    for (pid_t pid : members) watched.push_back(testing::open_pidfd(pid));
  }
  for (int pidfd : watched) {
    EXPECT_TRUE(ended_within(pidfd, 20s));
    ::close(pidfd);
  }
  EXPECT_TRUE(eventually([&] { return !children_of_this_process().contains(leader); }));
}

TEST(Child, DroppingARunToEndHandleLetsItFinishAndReapsIt) {
  auto child = spawn(Command("cat").standard_input(Stdio::Pipe).on_drop(OnDrop::RunToEnd));
  ASSERT_TRUE(child.has_value());
  const pid_t pid = child->pid();
  platform::fs::Fd input = child->take_stdin();
  const int pidfd = testing::open_pidfd(pid);
  {
    Child moved = std::move(*child);
    *child = std::move(moved);  // moving the handle around keeps the one child
    Child dropped = std::move(*child);
  }
  // Dropped, and still running: waiting on input that only we can end.
  EXPECT_FALSE(ended_within(pidfd, 0ms));
  EXPECT_NE(testing::stat_fields(pid).at(0), "Z");
  input.reset();
  EXPECT_TRUE(ended_within(pidfd, 20s));
  ::close(pidfd);
  EXPECT_TRUE(eventually([&] { return !children_of_this_process().contains(pid); }));
}

TEST(Child, ThousandsOfShortChildrenLeaveNoZombieAndNoDescriptor) {
  warm_up();
  const std::size_t descriptors = open_descriptors();
  const auto children = children_of_this_process();
  constexpr int kChildren = 3000;
  constexpr int kAtOnce = 16;
  std::atomic<int> failures = 0;
  run_on_loop([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    std::atomic<int> next = 0;
    auto worker = [&]() -> asio::awaitable<void> {
      for (;;) {
        const int i = next++;
        if (i >= kChildren) break;
        // A third each: waited for, dropped while running with each policy.
        const OnDrop policy = i % 3 == 1 ? OnDrop::RunToEnd : OnDrop::KillGroup;
        auto child = spawn(Command("true").standard_output(Stdio::Pipe).on_drop(policy));
        if (!child) {
          ++failures;
          continue;
        }
        if (i % 3 == 0) {
          auto status = co_await child->wait();
          if (!status || !status->success()) ++failures;
        }
      }
    };
    std::vector<std::future<void>> done;
    for (int w = 0; w < kAtOnce; ++w) {
      done.push_back(asio::co_spawn(executor, worker(), asio::use_future));
    }
    for (;;) {
      bool all = true;
      for (auto& d : done) all &= d.wait_for(0s) == std::future_status::ready;
      if (all) break;
      asio::steady_timer tick(executor, 1ms);
      co_await tick.async_wait(asio::use_awaitable);
    }
  });
  EXPECT_EQ(failures, 0);
  EXPECT_TRUE(eventually([&] { return children_of_this_process() == children; }));
  EXPECT_TRUE(eventually([&] { return open_descriptors() == descriptors; }));
}

TEST(Child, HundredsOfWaitsNeverBlockATwoLoopRuntime) {
  platform::async::Runtime runtime(2);
  runtime.start();
  const auto executors = runtime.executors();
  constexpr int kChildren = 300;
  std::vector<Child> children;
  std::vector<platform::fs::Fd> inputs;
  for (int i = 0; i < kChildren; ++i) {
    auto child = spawn(Command("cat").standard_input(Stdio::Pipe));
    ASSERT_TRUE(child.has_value());
    inputs.push_back(child->take_stdin());
    children.push_back(std::move(*child));
  }
  std::latch waiting(kChildren);
  std::latch finished(kChildren);
  std::atomic<int> successes = 0;
  for (int i = 0; i < kChildren; ++i) {
    asio::co_spawn(
        executors[i % 2],
        [&, i]() -> asio::awaitable<void> {
          waiting.count_down();
          auto status = co_await children[i].wait();
          if (status && status->success()) ++successes;
          finished.count_down();
        },
        asio::detached);
  }
  waiting.wait();
  // Every child is being waited for and none has exited: both loops must still answer.
  for (const auto& executor : executors) {
    std::promise<void> answered;
    asio::post(executor, [&] { answered.set_value(); });
    EXPECT_EQ(answered.get_future().wait_for(20s), std::future_status::ready);
  }
  inputs.clear();  // every cat reads end of input and exits
  finished.wait();
  EXPECT_EQ(successes, kChildren);
  runtime.stop();
  runtime.join();
}

TEST(Child, DiesWithTheAgentWhenTheAgentIsKilled) {
  // The helper plays the agent: it starts `sleep` with the kill-with-owner policy and waits.
  auto agent = spawn(Command(TEST_HELPER).standard_output(Stdio::Pipe).on_drop(OnDrop::RunToEnd));
  ASSERT_TRUE(agent.has_value()) << platform::report(agent.error());
  auto line = first_line(agent->take_stdout());
  ASSERT_TRUE(line.has_value() && line->has_value());
  const pid_t sleeper = std::stoi((*line)->text);
  const int pidfd = testing::open_pidfd(sleeper);
  ASSERT_GE(pidfd, 0);
  EXPECT_FALSE(ended_within(pidfd, 0ms));
  ASSERT_TRUE(agent->kill().has_value());  // the helper's group only: the sleep leads its own
  EXPECT_EQ(*run_on_loop([&] { return agent->wait(); }), ExitStatus::signaled(SIGKILL));
  EXPECT_TRUE(ended_within(pidfd, 20s));
  ::close(pidfd);
}

TEST(Child, EverythingASessionLeaderStartedEndsWithItsSession) {
  // The shell's sleep moves to a process group of its own (perl's setpgrp), which a signal to the
  // shell's group misses; the session the shell leads holds both. Ended explicitly, and by
  // dropping the handle.
  for (const bool dropped : {false, true}) {
    int pidfd = -1;
    {
      auto child = spawn(
          shell("perl -e '$| = 1; setpgrp(0, 0); print \"$$\\n\"; exec \"sleep\", \"1000\"' & wait")
              .lead_session());
      ASSERT_TRUE(child.has_value()) << platform::report(child.error());
      const auto lines = first_lines(child->take_stdout(), 1);
      ASSERT_EQ(lines.size(), 1u);
      const pid_t sleeper = std::stoi(lines[0]);
      const auto fields = testing::stat_fields(sleeper);
      ASSERT_GT(fields.size(), 3u);
      EXPECT_NE(fields[2], std::to_string(child->pid())) << "the sleep's own group";
      EXPECT_EQ(fields[3], std::to_string(child->pid())) << "the shell's session";
      pidfd = testing::open_pidfd(sleeper);
      ASSERT_GE(pidfd, 0);
      if (!dropped) {
        EXPECT_GE(child->kill_session(), 2u);
        EXPECT_TRUE(ended_within(pidfd, 0ms));
        EXPECT_EQ(*run_on_loop([&] { return child->wait(); }), ExitStatus::signaled(SIGKILL));
        EXPECT_EQ(child->kill_session(), 0u);  // reaped: its ids are no longer its own
      }
    }
    EXPECT_TRUE(ended_within(pidfd, 20s)) << (dropped ? "dropped" : "ended");
    ::close(pidfd);
  }
}

TEST(RecordOfChildren, AStartEndsWhatAKilledPredecessorLeftRunning) {
  // The helper plays an agent that keeps its record in `record` and is killed while two of its
  // children have each started a sleep that the parent-death signal does not reach.
  TempDir dir;
  const std::string record = (dir.path() / "children").string();
  auto agent = spawn(Command(TEST_HELPER)
                         .args({"record", record, "start"})
                         .standard_output(Stdio::Pipe)
                         .on_drop(OnDrop::RunToEnd));
  ASSERT_TRUE(agent.has_value()) << platform::report(agent.error());
  const auto lines = first_lines(agent->take_stdout(), 3);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "ended 0");
  std::vector<int> sleepers;
  for (std::size_t i = 1; i < 3; ++i) sleepers.push_back(testing::open_pidfd(std::stoi(lines[i])));
  ASSERT_TRUE(agent->kill().has_value());
  EXPECT_EQ(*run_on_loop([&] { return agent->wait(); }), ExitStatus::signaled(SIGKILL));
  for (int pidfd : sleepers) EXPECT_FALSE(ended_within(pidfd, 0ms)) << "outlived the helper";

  // The next start ends them (and the shells, if they are still dying), then has nothing left.
  const Output next =
      run(Command(TEST_HELPER).args({"record", record}).standard_output(Stdio::Pipe));
  ASSERT_TRUE(next.standard_output.starts_with("ended ")) << next.standard_output;
  EXPECT_GE(std::stoul(next.standard_output.substr(6)), 2u) << next.standard_output;
  for (int pidfd : sleepers) {
    EXPECT_TRUE(ended_within(pidfd, 20s));
    ::close(pidfd);
  }
  EXPECT_EQ(run(Command(TEST_HELPER).args({"record", record}).standard_output(Stdio::Pipe))
                .standard_output,
            "ended 0\n");
  // A directory that cannot be made is an error naming it.
  auto refused = record_children_in((dir.path() / "missing/children").string());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(platform::report(refused.error()), "keeping the record of children in " +
                                                   (dir.path() / "missing/children").string() +
                                                   ": No such file or directory (os error 2)");
}

TEST(InterruptProcessGroup, RefusesWhatThisLayerDidNotStart) {
  auto child = spawn(Command("sleep").arg("1000"));
  ASSERT_TRUE(child.has_value());
  const pid_t pid = child->pid();
  for (pid_t refused : {pid_t{-1}, pid_t{0}, pid_t{1}, ::getpid(), ::getppid()}) {
    auto result = interrupt_process_group(refused);
    ASSERT_FALSE(result.has_value()) << refused;
    EXPECT_EQ(platform::report(result.error()), "refusing to interrupt process group " +
                                                    std::to_string(refused) +
                                                    ": it is not a child this agent started");
  }
  ASSERT_TRUE(interrupt_process_group(pid).has_value());
  EXPECT_EQ(*run_on_loop([&] { return child->wait(); }), ExitStatus::signaled(SIGINT));
  // Reaped, its pid is no longer ours.
  EXPECT_FALSE(interrupt_process_group(pid).has_value());
}

}  // namespace
}  // namespace platform::process
