// File: platform/process/process_test.cpp
// Starting, waiting for, signalling and dropping real children (sh, sleep, cat, true), and what a
// child sees of the agent: descriptors, signal state, environment, process group.
#include "platform/process/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <functional>
#include <future>
#include <latch>
#include <map>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/async/runtime.hpp"
#include "platform/base/random.hpp"
#include "platform/fs/test_tree.hpp"
#include "platform/process/io.hpp"
#include "platform/process/processors.hpp"
#include "platform/process/test_support.hpp"
#include "platform/testing/ci.hpp"

namespace platform::process {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using platform::fs::testing::TempDir;
using platform::fs::testing::write_file;
using platform::testing::Pinned;
using testing::children_of_this_process;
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
  std::vector<Pinned> watched;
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
    watched = platform::testing::pin_all({members.begin(), members.end()});
  }
  for (const Pinned& member : watched) EXPECT_TRUE(member.ended_within(20s)) << member.pid();
  EXPECT_TRUE(eventually([&] { return !children_of_this_process().contains(leader); }));
}

TEST(Child, AnExitedKillGroupChildKeepsItsGroupsIdUntilItsHandleIsDropped) {
  // The leader exits at once and leaves a sleep in its group. Its pid, the group's id, must name
  // nobody else as long as the handle may still signal or kill the group: on a busy machine a
  // freed pid is taken again within minutes, and the group's id with it.
  auto child = spawn(shell("sleep 1000 & echo $!"));
  ASSERT_TRUE(child.has_value());
  const pid_t leader = child->pid();
  const Pinned pinned_leader(leader);
  auto line = first_line(child->take_stdout());
  ASSERT_TRUE(line.has_value() && line->has_value());
  const Pinned sleep(std::stoi((*line)->text));
  ASSERT_TRUE(sleep.valid());
  EXPECT_EQ(*run_on_loop([&] { return child->wait(); }), ExitStatus::exited(0));
  EXPECT_EQ(**child->try_wait(), ExitStatus::exited(0));
  ASSERT_FALSE(pinned_leader.reaped_within(0ms))
      << "the exited leader was reaped while its handle lives";
  EXPECT_EQ(testing::stat_fields(leader).at(0), "Z");
  // So its group can still be signalled, and only its own.
  ASSERT_TRUE(child->signal(SIGTERM).has_value());
  EXPECT_TRUE(sleep.ended_within(20s));
  {
    Child dropped = std::move(*child);
  }
  EXPECT_TRUE(pinned_leader.reaped_within(20s)) << "the drop left a zombie";

  // A child reaped by its wait cannot be signalled any more: its id may name another group.
  auto finished = spawn(Command("true").on_drop(OnDrop::RunToEnd));
  ASSERT_TRUE(finished.has_value());
  EXPECT_EQ(*run_on_loop([&] { return finished->wait(); }), ExitStatus::exited(0));
  const auto refused = finished->signal(SIGKILL);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(platform::report(refused.error()).find("No such process"), std::string::npos)
      << platform::report(refused.error());
}

TEST(Child, DroppingARunToEndHandleLetsItFinishAndReapsIt) {
  auto child = spawn(Command("cat").standard_input(Stdio::Pipe).on_drop(OnDrop::RunToEnd));
  ASSERT_TRUE(child.has_value());
  const pid_t pid = child->pid();
  platform::fs::Fd input = child->take_stdin();
  const Pinned pinned(pid);
  {
    Child moved = std::move(*child);
    *child = std::move(moved);  // moving the handle around keeps the one child
    Child dropped = std::move(*child);
  }
  // Dropped, and still running: waiting on input that only we can end.
  EXPECT_TRUE(pinned.running());
  EXPECT_NE(testing::stat_fields(pid).at(0), "Z");
  input.reset();
  EXPECT_TRUE(pinned.ended_within(20s));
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
  const Pinned pinned(sleeper);
  ASSERT_TRUE(pinned.running());
  ASSERT_TRUE(agent->kill().has_value());  // the helper's group only: the sleep leads its own
  EXPECT_EQ(*run_on_loop([&] { return agent->wait(); }), ExitStatus::signaled(SIGKILL));
  EXPECT_TRUE(pinned.ended_within(20s));
}

TEST(Child, EverythingASessionLeaderStartedEndsWithItsSession) {
  // The shell's sleep moves to a process group of its own (perl's setpgrp), which a signal to the
  // shell's group misses; the session the shell leads holds both. Ended explicitly, and by
  // dropping the handle.
  for (const bool dropped : {false, true}) {
    Pinned pinned;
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
      pinned = Pinned(sleeper);
      ASSERT_TRUE(pinned.valid());
      if (!dropped) {
        EXPECT_GE(child->kill_session(), 2u);
        EXPECT_TRUE(pinned.ended_within(0ms));
        EXPECT_EQ(*run_on_loop([&] { return child->wait(); }), ExitStatus::signaled(SIGKILL));
        EXPECT_EQ(child->kill_session(), 0u);  // reaped: its ids are no longer its own
      }
    }
    EXPECT_TRUE(pinned.ended_within(20s)) << (dropped ? "dropped" : "ended");
  }
}

/// A helper playing an agent that keeps its record in a directory and has started the children of
/// `record DIR start`: its handle, what it said first ("ended N"), and each sleep it left behind,
/// pinned, by how the sleep escaped ("in-group", "in-session", "setsid", "no-token").
struct PlayedAgent {
  std::optional<Child> child;
  std::string first;
  std::map<std::string, Pinned> sleeps;

  PlayedAgent() = default;
  PlayedAgent(PlayedAgent&&) = default;
  PlayedAgent& operator=(PlayedAgent&&) = default;
  ~PlayedAgent() {
    // Nothing a test started outlives it, whatever it found.
    if (child && child->try_wait().value_or(std::nullopt) == std::nullopt) {
      (void)child->kill();
      (void)run_on_loop([&] { return child->wait(); });
    }
  }
  /// Kills the helper as `kill -9` would, and reaps it.
  void kill_hard() {
    ASSERT_TRUE(child->kill().has_value());
    EXPECT_EQ(*run_on_loop([&] { return child->wait(); }), ExitStatus::signaled(SIGKILL));
  }
  bool running(const std::string& how) const { return sleeps.at(how).running(); }
  bool ends(const std::string& how) const { return sleeps.at(how).ended_within(20s); }
};

/// Where a helper runs: with the control groups of this machine; on a machine whose seccomp filter
/// answers clone3 with ENOSYS (as container runtimes' default profiles do), where the kernel cannot
/// start a child inside a group and each child must move itself in; or in a mount namespace of its
/// own where the version 2 hierarchy is not mounted, so that its run cannot have a group and the
/// token and the recorded process groups are all it has. (A filter answering EPERM leaves no
/// threaded program running at all: the C library starts threads with clone3 and falls back to
/// clone only on ENOSYS.)
enum class Groups { Machine, Clone3Refused, None };

const char* describe(Groups groups) {
  switch (groups) {
    case Groups::Machine:
      return "with control groups";
    case Groups::Clone3Refused:
      return "with control groups, clone3 answered with ENOSYS";
    case Groups::None:
      break;
  }
  return "without control groups";
}

/// Every way a helper can run, for the tests that cover each.
constexpr Groups kEveryGroups[] = {Groups::Machine, Groups::Clone3Refused, Groups::None};

/// The helper with `args`, run as `groups` says. Without control groups it runs under `unshare`,
/// which needs root: absent then.
std::optional<Command> helper(const std::vector<std::string>& args, Groups groups) {
  if (groups == Groups::Machine) return Command(TEST_HELPER).args(args);
  if (groups == Groups::Clone3Refused) {
    Command command(REFUSE_CLONE3);
    command.args({"ENOSYS", TEST_HELPER});
    return std::move(command.args(args));
  }
  if (::geteuid() != 0) return std::nullopt;
  Command command("unshare");
  command.args({"--mount", "sh", "-c",
                "for m in $(awk '$3 == \"cgroup2\" { print $2 }' /proc/self/mounts); do "
                "umount -l \"$m\" || exit 1; done; exec \"$0\" \"$@\"",
                TEST_HELPER});
  return std::move(command.args(args));
}

/// The "0::" line of a /proc/<pid>/cgroup text, without its "0::".
std::string version_2_group(const std::string& cgroups) {
  std::istringstream lines(cgroups);
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with("0::")) return line.substr(3);
  return {};
}

/// Whether a run of this machine can have a control group of its own (root, with the version 2
/// hierarchy mounted).
bool machine_has_run_cgroups() {
  return ::geteuid() == 0 &&
         platform::fs::testing::read_vanishing_file("/proc/self/mounts").find(" cgroup2 ") !=
             std::string::npos;
}

PlayedAgent start_played_agent(const std::string& record, Groups groups = Groups::Machine) {
  PlayedAgent agent;
  auto command = helper({"record", record, "start"}, groups);
  EXPECT_TRUE(command.has_value());
  if (!command) return agent;
  auto child = spawn(command->standard_output(Stdio::Pipe).on_drop(OnDrop::RunToEnd));
  EXPECT_TRUE(child.has_value()) << platform::report(child.error());
  if (!child) return agent;
  const auto lines = first_lines(child->take_stdout(), 5);
  agent.child.emplace(std::move(*child));
  EXPECT_EQ(lines.size(), 5u);
  if (lines.empty()) return agent;
  agent.first = lines[0];
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const auto blank = lines[i].find(' ');
    const pid_t pid = std::stoi(lines[i].substr(blank + 1));
    const auto& sleep = agent.sleeps.emplace(lines[i].substr(0, blank), pid).first->second;
    EXPECT_TRUE(sleep.valid()) << lines[i];
    if (machine_has_run_cgroups()) {
      // In a group of the helper's own run, not merely in the one this test's children are in.
      const std::string helper_group = version_2_group(platform::fs::testing::read_vanishing_file(
          "/proc/" + std::to_string(agent.child->pid()) + "/cgroup"));
      const std::string group = version_2_group(
          platform::fs::testing::read_vanishing_file("/proc/" + std::to_string(pid) + "/cgroup"));
      EXPECT_EQ(group.starts_with((helper_group == "/" ? "" : helper_group) + "/trov-agent-run-"),
                groups != Groups::None)
          << lines[i] << " in " << group << ", " << describe(groups);
    }
  }
  return agent;
}

/// What a helper that keeps its record in `record` says as it starts, then ends.
std::string next_start(const std::string& record, Groups groups = Groups::Machine) {
  auto command = helper({"record", record}, groups);
  EXPECT_TRUE(command.has_value());
  if (!command) return {};
  return run(command->standard_output(Stdio::Pipe)).standard_output;
}

TEST(RecordOfChildren, AStartEndsWhatAKilledPredecessorLeftRunningWhereverItWent) {
  // The helper plays an agent that is killed while its children have left sleeps behind that the
  // parent-death signal does not reach: in a recorded child's group, in its session, in a session
  // of their own, and one that dropped the run's token from its environment in the recorded
  // child's group. All are ended: with control groups by the run's group (which every child
  // entered before it ran its program, also where clone3 is refused), without by the token and by
  // the recorded group that a process carrying the token still proves the run's.
  for (const Groups groups : kEveryGroups) {
    if (groups == Groups::None && ::geteuid() != 0) {
      if (platform::testing::running_under_ci())
        ADD_FAILURE() << "CI must not skip: hiding the control groups needs root";
      continue;
    }
    TempDir dir;
    const std::string record = (dir.path() / "children").string();
    PlayedAgent agent = start_played_agent(record, groups);
    ASSERT_EQ(agent.sleeps.size(), 4u) << describe(groups);
    EXPECT_EQ(agent.first, "ended 0");
    agent.kill_hard();
    for (const auto& [how, pin] : agent.sleeps) EXPECT_TRUE(agent.running(how)) << how;

    const std::string next = next_start(record, groups);
    ASSERT_TRUE(next.starts_with("ended ")) << next;
    EXPECT_GE(std::stoul(next.substr(6)), 4u) << next << describe(groups);
    for (const char* how : {"in-group", "in-session", "setsid", "no-token"})
      EXPECT_TRUE(agent.ends(how)) << how << " " << describe(groups);
    // The record is taken over once: the next start finds nothing left.
    EXPECT_EQ(next_start(record, groups), "ended 0\n") << describe(groups);
  }

  // A directory that cannot be made is an error naming it.
  TempDir dir;
  auto refused = record_children_in((dir.path() / "missing/children").string());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(platform::report(refused.error()), "keeping the record of children in " +
                                                   (dir.path() / "missing/children").string() +
                                                   ": No such file or directory (os error 2)");
}

TEST(RecordOfChildren, EveryChildIsInTheRunsGroupBeforeItRunsItsProgramOrTheRunSaysItHasNone) {
  // What the child's program sees first is its group: the run's, however the child entered it,
  // or, where the run has none, the agent's own; and the run says which.
  struct Case {
    Groups groups;
    std::string said;  // what the helper says of its group
  };
  const bool groups_here = machine_has_run_cgroups();
  const Case cases[] = {
      {Groups::Machine, groups_here ? "entry clone3\n" : "none "},
      {Groups::Clone3Refused, groups_here ? "entry cgroup.procs\n" : "none "},
      {Groups::None, "none No such file or directory"},
  };
  for (const Case& c : cases) {
    auto command = helper({"where", "children"}, c.groups);
    if (!command) continue;  // without root
    TempDir dir;
    const Output output = run(command->cwd(dir.path().string()).standard_output(Stdio::Pipe));
    EXPECT_TRUE(output.status.success()) << output.standard_error << describe(c.groups);
    EXPECT_TRUE(output.standard_output.starts_with(c.said))
        << output.standard_output << describe(c.groups);
    // The helper itself may be in a run's group (this test's own children are, once a test here
    // kept a record): what counts is whether its child is in a group of the helper's run.
    const auto self = output.standard_output.find("\nself ");
    ASSERT_NE(self, std::string::npos) << output.standard_output;
    const std::string helper_group = output.standard_output.substr(
        self + 6, output.standard_output.find('\n', self + 1) - self - 6);
    const std::string group = version_2_group(output.standard_output);
    if (c.said.starts_with("entry ")) {
      EXPECT_TRUE(group.starts_with((helper_group == "/" ? "" : helper_group) + "/trov-agent-run-"))
          << output.standard_output << describe(c.groups);
    } else {
      EXPECT_EQ(group, helper_group) << output.standard_output << describe(c.groups);
    }
  }

  // A group the run may make but no child of it may enter: a run of another user in a group
  // delegated to it only in part (the group's directory is the user's, the group's own
  // `cgroup.procs` is not, and moving a process between groups needs that file). The run has no
  // group, says why, and leaves none behind.
  if (!groups_here) return;
  const auto own = platform::fs::testing::read_vanishing_file("/proc/self/cgroup");
  std::string mount;
  {
    std::istringstream mounts(platform::fs::testing::read_vanishing_file("/proc/self/mounts"));
    for (std::string source, target, type, rest; mounts >> source >> target >> type;) {
      std::getline(mounts, rest);
      if (type == "cgroup2") {
        mount = target;
        break;
      }
    }
  }
  ASSERT_FALSE(mount.empty());
  std::string above = mount + version_2_group(own);
  while (above.ends_with('/')) above.pop_back();
  const std::string delegated = above + "/trov-test-delegated-" + platform::random_hex(4);
  ASSERT_EQ(::mkdir(delegated.c_str(), 0755), 0) << delegated;
  ASSERT_EQ(::chown(delegated.c_str(), 65534, 65534), 0);
  TempDir dir;
  ASSERT_EQ(::chown(dir.path().c_str(), 65534, 65534), 0);
  const Output output = run(Command("sh")
                                .args({"-c",
                                       "echo $$ > \"$0/cgroup.procs\" && exec setpriv "
                                       "--reuid=65534 --regid=65534 --clear-groups \"$1\" where "
                                       "children",
                                       delegated, TEST_HELPER})
                                .cwd(dir.path().string())
                                .standard_output(Stdio::Pipe)
                                .standard_error(Stdio::Pipe));
  EXPECT_TRUE(output.status.success()) << output.standard_error;
  EXPECT_TRUE(output.standard_output.starts_with("none Permission denied"))
      << output.standard_output;
  EXPECT_NE(output.standard_output.find("\nself " + delegated.substr(mount.size()) + "\n"),
            std::string::npos)
      << output.standard_output;
  EXPECT_EQ(version_2_group(output.standard_output), delegated.substr(mount.size()))
      << output.standard_output;
  EXPECT_EQ(testing::list_directory(delegated).count("cgroup.procs"), 1u);
  for (const auto& entry : testing::list_directory(delegated))
    EXPECT_FALSE(entry.starts_with("trov-agent-run-")) << entry;
  EXPECT_EQ(::rmdir(delegated.c_str()), 0) << delegated;
}

TEST(RecordOfChildren, TwoProcessesOnOneRecordEachEndOnlyTheirOwn) {
  // Two agents share a store: the second to start must not touch the first's children, and a
  // restart of either ends only what that one left.
  for (const Groups groups : kEveryGroups) {
    if (groups == Groups::None && ::geteuid() != 0) continue;
    TempDir dir;
    const std::string record = (dir.path() / "children").string();
    PlayedAgent first = start_played_agent(record, groups);
    PlayedAgent second = start_played_agent(record, groups);
    ASSERT_EQ(first.sleeps.size(), 4u);
    ASSERT_EQ(second.sleeps.size(), 4u);
    EXPECT_EQ(second.first, "ended 0");
    for (const auto& [how, pin] : first.sleeps) EXPECT_TRUE(first.running(how)) << how;

    second.kill_hard();
    // Started while the first still runs: it ends the second's leftovers alone.
    const std::string next = next_start(record, groups);
    ASSERT_TRUE(next.starts_with("ended ")) << next;
    EXPECT_GE(std::stoul(next.substr(6)), 4u) << next << describe(groups);
    for (const auto& [how, pin] : second.sleeps)
      EXPECT_TRUE(second.ends(how)) << how << " " << describe(groups);
    for (const auto& [how, pin] : first.sleeps)
      EXPECT_TRUE(first.running(how)) << how << " " << describe(groups);

    first.kill_hard();
    const std::string last = next_start(record, groups);
    ASSERT_TRUE(last.starts_with("ended ")) << last;
    EXPECT_GE(std::stoul(last.substr(6)), 4u) << last << describe(groups);
    for (const auto& [how, pin] : first.sleeps)
      EXPECT_TRUE(first.ends(how)) << how << " " << describe(groups);
  }
}

/// A process that carries `token` as the run's token, set outside this layer: a shell that sets
/// the variable itself, then becomes `sleep`. Killed when dropped.
struct Sleeper {
  pid_t pid = -1;
  Pinned pinned;

  explicit Sleeper(const std::string& token) {
    auto child = spawn(Command("sh")
                           .args({"-c", "TROV_AGENT_RUN=" + token + " exec sleep 1000"})
                           .on_drop(OnDrop::RunToEnd));
    EXPECT_TRUE(child.has_value());
    if (!child) return;
    pid = child->pid();
    pinned = Pinned(pid);
    // Its environment holds the token once it runs the sleep.
    EXPECT_TRUE(eventually([&] {
      return platform::fs::testing::read_vanishing_file("/proc/" + std::to_string(pid) + "/comm") ==
             "sleep\n";
    }));
  }
  bool ends() const { return pinned.ended_within(20s); }
  bool running() const { return pinned.running(); }
};

std::string boot_id() {
  std::string id = platform::fs::testing::read_vanishing_file("/proc/sys/kernel/random/boot_id");
  while (!id.empty() && id.back() == '\n') id.pop_back();
  return id;
}

TEST(RecordOfChildren, OnlyARecordNobodyHoldsProvesItsLaterProcessesOfThisBoot) {
  // Records written here as the agent's own user would find them ("<boot id> <start time>\n",
  // named "run-<token>"), each with a process that carries its token.
  struct Case {
    std::string name;
    std::string boot;
    std::string start;
    bool held;
    bool ended;
  };
  const std::string other_boot = "00000000-0000-0000-0000-000000000000";
  const std::vector<Case> cases = {
      {"a gone run's process", boot_id(), "0", false, true},
      {"a process older than the record", boot_id(), "18446744073709551615", false, false},
      {"a record of another boot", other_boot, "0", false, false},
      {"a record a live process holds", boot_id(), "0", true, false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const auto record = dir.path() / "children";
    ASSERT_EQ(::mkdir(record.c_str(), 0700), 0);
    // A token of this run's own: a copy of this test running at the same time must not find its
    // processes carrying it.
    const std::string token = platform::random_hex(16);
    const std::string file = (record / ("run-" + token)).string();
    write_file(file, c.boot + " " + c.start + "\n", 0600);
    const int held = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    if (c.held) {
      ASSERT_EQ(::flock(held, LOCK_EX), 0);
    }
    Sleeper sleeper(token);
    ASSERT_TRUE(sleeper.pinned.valid());
    EXPECT_EQ(next_start(record), c.ended ? "ended 1\n" : "ended 0\n") << c.name;
    if (c.ended) {
      EXPECT_TRUE(sleeper.ends()) << c.name;
    } else {
      EXPECT_TRUE(sleeper.running()) << c.name;
    }
    // A held record stays; one taken over is gone, whatever it proved.
    EXPECT_EQ(std::filesystem::exists(file), c.held) << c.name;
    ::close(held);
  }
}

TEST(RecordOfChildren, ARecordedGroupIsEndedWholeOnlyWhileAProcessOfTheRunStillProvesIt) {
  // A record of a run without a control group names the process groups the run made. Each shell
  // here leads such a group, leaves sleeps in it that do not carry the run's token (as `env -i`
  // leaves them), and prints their pids; the token is set outside this layer.
  struct Case {
    std::string name;
    std::string script;
    bool leader_runs;
    bool ended;
  };
  const std::vector<Case> cases = {
      {"its leader runs with the token",
       "env -i /bin/sleep 1000 & echo $!; TROV_AGENT_RUN=$1 exec sleep 1000", true, true},
      {"its leader is gone and a member carries the token",
       "env -i /bin/sleep 1000 & echo $!; TROV_AGENT_RUN=$1 sleep 1000 & echo $!", false, true},
      {"its leader is gone and no member carries the token (the id of an ended group, reused)",
       "env -i /bin/sleep 1000 & echo $!", false, false},
      {"its leader runs without the token (its pid reused by a program leading a group)",
       "env -i /bin/sleep 1000 & echo $!; exec sleep 1000", true, false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const auto record = dir.path() / "children";
    ASSERT_EQ(::mkdir(record.c_str(), 0700), 0);
    const std::string token = platform::random_hex(16);
    auto shell = spawn(Command("sh")
                           .args({"-c", c.script + "; exec >&-", "sh", token})
                           .standard_output(Stdio::Pipe)
                           .on_drop(OnDrop::RunToEnd));
    ASSERT_TRUE(shell.has_value()) << c.name;
    const pid_t group = shell->pid();
    const std::size_t printed = std::count(c.script.begin(), c.script.end(), '!');
    std::vector<Pinned> pins;
    for (const auto& line : first_lines(shell->take_stdout(), printed))
      pins.emplace_back(std::stoi(line));
    ASSERT_EQ(pins.size(), printed) << c.name;
    if (c.leader_runs) {
      pins.emplace_back(group);
      EXPECT_TRUE(eventually([&] {
        return platform::fs::testing::read_vanishing_file("/proc/" + std::to_string(group) +
                                                          "/comm") == "sleep\n";
      }));
    } else {
      EXPECT_EQ(*run_on_loop([&] { return shell->wait(); }), ExitStatus::exited(0)) << c.name;
    }
    // Every sleep runs its program (a sleep still forming may hold the shell's environment).
    for (const Pinned& pin : pins) ASSERT_TRUE(pin.valid()) << c.name;
    EXPECT_TRUE(eventually([&] {
      for (const auto& line : testing::members_of_group(group))
        if (platform::fs::testing::read_vanishing_file("/proc/" + std::to_string(line) + "/comm") !=
            "sleep\n")
          return false;
      return true;
    })) << c.name;
    write_file((record / ("run-" + token)).string(),
               boot_id() + " 0\ngroup " + std::to_string(group) + "\n", 0600);

    const std::string next = next_start(record.string());
    EXPECT_EQ(next, c.ended ? "ended " + std::to_string(pins.size()) + "\n" : "ended 0\n")
        << c.name;
    for (const Pinned& pin : pins)
      EXPECT_EQ(pin.ended_within(c.ended ? 20s : 0ms), c.ended) << c.name;
  }
}

TEST(RecordOfChildren, WhatIsNotItsOwnDirectoryIsNotReadAndAFreshOneIsUsed) {
  // Each path holds something planted: a record that would prove a running process the earlier
  // run's (in the current layout and in the layout that named pids), were it read.
  const bool root = ::geteuid() == 0;
  if (!root && platform::testing::running_under_ci())
    ADD_FAILURE() << "CI must not skip: another user's directory can be made only as root";
  struct Case {
    std::string name;
    std::string reason;
    std::function<void(const std::filesystem::path& path, const std::string& planted)> plant;
  };
  const std::string token = "fedcba9876543210fedcba9876543210";
  // A record directory as a run of the agent could have left it, naming `planted`'s process.
  auto fill = [&](const std::filesystem::path& path, const std::string& planted) {
    write_file((path / "boot").string(), boot_id());
    write_file((path / planted).string(), "");
    write_file((path / ("run-" + token)).string(), boot_id() + " 0\n");
  };
  std::vector<Case> cases = {
      {"a directory open to others", "mode 0777",
       [&](const auto& path, const auto& planted) {
         ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
         fill(path, planted);
         ASSERT_EQ(::chmod(path.c_str(), 0777), 0);
       }},
      {"a directory others may read", "mode 0750",
       [&](const auto& path, const auto& planted) {
         ASSERT_EQ(::mkdir(path.c_str(), 0750), 0);
         fill(path, planted);
         ASSERT_EQ(::chmod(path.c_str(), 0750), 0);
       }},
      {"a link to a directory of the agent's", "a symbolic link",
       [&](const auto& path, const auto& planted) {
         const auto target = path.parent_path() / "elsewhere";
         ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
         fill(target, planted);
         ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
       }},
      {"a regular file", "not a directory",
       [&](const auto& path, const auto&) { write_file(path.string(), "x"); }},
      {"a FIFO", "not a directory",
       [&](const auto& path, const auto&) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
  };
  if (root) {
    cases.push_back({"another user's directory", "owned by user 65534",
                     [&](const auto& path, const auto& planted) {
                       ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
                       fill(path, planted);
                       for (const auto& entry : std::filesystem::directory_iterator(path))
                         ASSERT_EQ(::lchown(entry.path().c_str(), 65534, 65534), 0);
                       ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
                     }});
  }
  for (const auto& c : cases) {
    TempDir dir;
    const auto path = dir.path() / "children";
    Sleeper sleeper(token);
    ASSERT_TRUE(sleeper.pinned.valid());
    // The planted sleep, also named as the layout that named pids did: "<pid>-<start time>".
    const auto fields = testing::stat_fields(sleeper.pid);
    ASSERT_GT(fields.size(), 19u);
    c.plant(path, std::to_string(sleeper.pid) + "-" + fields[19]);

    const Output next =
        run(Command(TEST_HELPER).args({"record", path.string()}).standard_output(Stdio::Pipe));
    EXPECT_EQ(next.standard_output,
              "ended 0\nrefused " + c.reason + "\nrecord " + path.string() + "\n")
        << c.name;
    EXPECT_TRUE(sleeper.running()) << c.name;
    // A fresh directory of the agent's own took the path; what was there was moved aside.
    struct stat st{};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0) << c.name;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << c.name;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << c.name;
    EXPECT_EQ(st.st_uid, ::geteuid()) << c.name;
    std::size_t aside = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
      aside += entry.path().filename().string().starts_with("children.refused-");
    EXPECT_EQ(aside, 1u) << c.name;
    // Once the path is the agent's own, later starts use it quietly.
    EXPECT_EQ(next_start(path.string()), "ended 0\n") << c.name;
    EXPECT_TRUE(sleeper.running()) << c.name;
  }
}

TEST(Spawn, EveryChildCarriesTheRunsTokenAndACommandCannotChangeIt) {
  TempDir dir;
  auto record = record_children_in((dir.path() / "children").string());
  ASSERT_TRUE(record.has_value()) << platform::report(record.error());
  std::string token;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path() / "children")) {
    const std::string name = entry.path().filename();
    if (name.starts_with("run-")) token = name.substr(4);
  }
  ASSERT_EQ(token.size(), 32u);
  ASSERT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  const std::string script = "echo \"$TROV_AGENT_RUN\"; sh -c 'echo \"$TROV_AGENT_RUN\"'";
  const std::string twice = token + "\n" + token + "\n";
  EXPECT_EQ(run(shell(script)).standard_output, twice);
  EXPECT_EQ(run(shell(script).env("TROV_AGENT_RUN", "forged")).standard_output, twice);
  EXPECT_EQ(run(Command("/bin/sh")
                    .args({"-c", script})
                    .standard_output(Stdio::Pipe)
                    .clear_env()
                    .env("TROV_AGENT_RUN", "forged"))
                .standard_output,
            twice);
  // The record names this run alone, and is locked for as long as it runs.
  std::size_t records = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path() / "children")) {
    const std::string name = entry.path().filename();
    if (!name.starts_with("run-")) continue;
    ++records;
    const int fd = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), -1);
    EXPECT_EQ(errno, EWOULDBLOCK);
    ::close(fd);
  }
  EXPECT_EQ(records, 1u);
}

/// What `fd` gives up to its end (read after its writer has ended, or from a thread of its own).
std::string read_to_end(int fd) {
  std::string out;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return out;
    out.append(buffer, static_cast<std::size_t>(got));
  }
}

/// One line of `fd`, read a byte at a time so that nothing after it is taken.
std::string read_line(int fd) {
  std::string line;
  char c = 0;
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

// The helper's shell runs in a group of its own, which a signal to the helper never reaches: each
// stop signal ends that group, then the helper of that signal, whatever its loop does meanwhile.
// Where the helper's loop is busy for ever or reads the shell's output, its last flush meets a full
// pipe, so the stop stays between its kill and its end until the test reads: the helper must not
// learn of its shell's death meanwhile, neither by its status nor by the end of its output (it
// would say so and exit with 3). Where no thread can be
// started (clone3 refused with EPERM), the idle loop itself takes the signals.
TEST(EndChildrenWhenStopped, EachStopSignalEndsTheChildrensGroupsThenTheProcessOfThatSignal) {
  struct Case {
    std::string mode;
    bool without_threads;
  };
  const std::vector<Case> cases = {
      {"idle", false}, {"waiting", false}, {"busy", false}, {"idle", true}};
  for (const Case& c : cases) {
    for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
      SCOPED_TRACE(c.mode + (c.without_threads ? " without threads, " : ", ") +
                   std::to_string(sig));
      Command command = c.without_threads ? Command(REFUSE_CLONE3).args({"EPERM", TEST_HELPER})
                                          : Command(TEST_HELPER);
      auto helper = spawn(command.args({"stoppable", c.mode})
                              .standard_output(Stdio::Pipe)
                              .standard_error(Stdio::Pipe)
                              .on_drop(OnDrop::RunToEnd));
      ASSERT_TRUE(helper.has_value()) << platform::report(helper.error());
      const Pinned pinned_helper(helper->pid());
      const platform::fs::Fd err = helper->take_stderr();
      std::istringstream pids(read_line(err.get()));
      pid_t shell = 0, sleeper = 0;
      pids >> shell >> sleeper;
      ASSERT_GT(sleeper, 0) << read_to_end(err.get());
      const Pinned pinned_shell(shell);
      const Pinned pinned_sleeper(sleeper);

      ASSERT_EQ(::kill(helper->pid(), sig), 0);
      EXPECT_TRUE(pinned_shell.ended_within(20s));
      EXPECT_TRUE(pinned_sleeper.ended_within(20s));
      if (c.mode != "idle") {
        // The stop now waits on the full pipe; a helper told of its shell's death ends at once.
        EXPECT_FALSE(pinned_helper.ended_within(1s));
      }
      std::string out;
      std::thread drain([&, fd = helper->take_stdout()] { out = read_to_end(fd.get()); });
      const bool ended = pinned_helper.ended_within(60s);
      if (!ended) pinned_helper.kill();
      drain.join();
      EXPECT_TRUE(ended);
      EXPECT_EQ(*run_on_loop([&] { return helper->wait(); }), ExitStatus::signaled(sig));
      EXPECT_EQ(read_to_end(err.get()), "");
      if (c.mode != "idle") {
        EXPECT_TRUE(out.ends_with("unflushed\n"));
      }
    }
  }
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
  // Reaped once its handle is dropped, its pid is no longer ours.
  {
    Child dropped = std::move(*child);
  }
  EXPECT_FALSE(interrupt_process_group(pid).has_value());
}

}  // namespace
}  // namespace platform::process
