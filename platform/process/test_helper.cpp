// File: platform/process/test_helper.cpp
// A program the process tests start in place of an agent. Without arguments it starts `sleep 1000`
// through this layer with the default drop policy (so the sleep asks to die with it), prints the
// sleep's pid, and waits to be killed.
//
// With `record DIR` it keeps its record of children in DIR (ending what earlier runs left there)
// and prints "ended N", then, when the directory asked for was refused, "refused REASON" and
// "record DIRECTORY-USED". With `record DIR start` it then starts children that each leave a
// `sleep 1000` behind beyond the reach of the parent-death signal, prints one line per sleep,
// "<how> <pid>", and waits to be killed:
//   in-group    in the process group of a shell this layer started
//   in-session  in a group of its own inside the session of a shell that leads one
//   setsid      in a session of its own (`setsid`), outside every group and session recorded
//   no-token    in the shell's group, but started without the run's token in its environment
// With `record DIR wait` it starts nothing and waits to be killed, holding its record.
//
// With `where DIR` it keeps its record of children in DIR, prints how its children enter the run's
// control group ("entry clone3", "entry cgroup.procs") or why the run has none ("none REASON"),
// and its own group in the version 2 hierarchy ("self /a/b"), then runs `cat /proc/self/cgroup` on
// its own output, waits for it and ends: what the child's program sees of its group as it starts.
//
// With `stoppable MODE` it ends its children when stopped (`end_children_when_stopped`), starts a
// shell that runs to its end in a group of its own and leaves a `sleep 1000` there, prints the
// shell's and the sleep's pids on one line of its standard error, and runs its loop until a signal
// ends it. MODE says what the loop does meanwhile:
//   idle     waits for nothing
//   waiting  reads the shell's output to its end, as a command reads its child's
//   busy     runs inline work that never yields, asking after the shell (`try_wait`) without end
// Told of the shell's end (its exit, or the end of its output), it says "saw its child end" on
// standard error and exits with status 3. In the modes but `idle` its standard output is a full
// pipe holding unflushed text before the pids are printed, so a stop that flushes it before it ends
// waits until the test reads the pipe.
#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>

#include "platform/process/io.hpp"
#include "platform/process/process.hpp"

using namespace platform::process;

namespace {

/// The shell's line ("SHELL SLEEPER"), read from its output pipe; empty when it ended first.
std::string line_of(const platform::fs::Fd& pipe) {
  std::string line;
  char c = 0;
  while (::read(pipe.get(), &c, 1) == 1 && c != '\n') line += c;
  return line;
}

/// Fills this process's standard output, a pipe nobody reads yet, and leaves text in its buffer.
void fill_standard_output() {
  const int flags = ::fcntl(STDOUT_FILENO, F_GETFL);
  ::fcntl(STDOUT_FILENO, F_SETFL, flags | O_NONBLOCK);
  const std::string page(4096, 'x');
  while (::write(STDOUT_FILENO, page.data(), page.size()) > 0) {
  }
  ::fcntl(STDOUT_FILENO, F_SETFL, flags);
  std::fputs("unflushed\n", stdout);
}

[[noreturn]] void saw_its_child_end() {
  std::fputs("saw its child end\n", stderr);
  ::_exit(3);
}

int stoppable(const std::string& mode) {
  boost::asio::io_context loop;
  end_children_when_stopped(loop);
  auto shell = spawn(Command("sh")
                         .args({"-c", "sleep 1000 & echo $$ $!; wait"})
                         .standard_output(Stdio::Pipe)
                         .standard_error(Stdio::Null)
                         .on_drop(OnDrop::RunToEnd));
  if (!shell) return 1;
  platform::fs::Fd output = shell->take_stdout();
  const std::string pids = line_of(output);
  if (mode != "idle") fill_standard_output();
  // Said once the loop does what the mode says, so that a signal after the line finds it doing so.
  const auto say_pids = [&] { std::fprintf(stderr, "%s\n", pids.c_str()); };
  auto idle = boost::asio::make_work_guard(loop);
  if (mode == "waiting") {
    boost::asio::co_spawn(
        loop,
        [&]() -> boost::asio::awaitable<void> {
          ByteReader reader(co_await boost::asio::this_coro::executor, std::move(output));
          std::string rest;
          say_pids();
          auto ended = co_await reader.read_to_end(rest);
          (void)ended;
          saw_its_child_end();
        },
        boost::asio::detached);
  } else if (mode == "busy") {
    boost::asio::post(loop, [&] {
      say_pids();
      for (;;) {
        auto status = shell->try_wait();
        if (!status) ::_exit(4);
        if (*status) saw_its_child_end();
      }
    });
  } else {
    boost::asio::post(loop, say_pids);
  }
  loop.run();
  command_loop_returned();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "stoppable") return stoppable(argv[2]);
  if (argc == 3 && std::string(argv[1]) == "where") {
    auto record = record_children_in(argv[2]);
    if (!record) {
      std::fprintf(stderr, "%s\n", platform::report(record.error()).c_str());
      return 1;
    }
    if (record->cgroup) {
      std::printf("entry %s\n", record->cgroup_entry.c_str());
    } else {
      std::printf("none %s\n", record->cgroup_unavailable.c_str());
    }
    std::ifstream own("/proc/self/cgroup");
    for (std::string line; std::getline(own, line);)
      if (line.starts_with("0::")) std::printf("self %s\n", line.substr(3).c_str());
    std::fflush(stdout);
    auto cat = spawn(Command("cat").arg("/proc/self/cgroup"));
    if (!cat) return 1;
    for (;;) {
      auto status = cat->try_wait();
      if (!status) return 1;
      if (*status) return (*status)->success() ? 0 : 1;
      ::usleep(1000);
    }
  }
  if (argc >= 3 && std::string(argv[1]) == "record") {
    auto record = record_children_in(argv[2]);
    if (!record) {
      std::fprintf(stderr, "%s\n", platform::report(record.error()).c_str());
      return 1;
    }
    std::printf("ended %zu\n", record->ended);
    if (record->refused) {
      std::printf("refused %s\nrecord %s\n", record->refused_because.c_str(),
                  record->directory.c_str());
    }
    std::fflush(stdout);
    if (argc < 4) return 0;
    // The handles stay for as long as the helper runs: dropping them would end their groups.
    std::optional<Child> in_group, in_session;
    if (std::string(argv[3]) == "start") {
      // Each shell prints its sleep's pid on the helper's own output. The sleep without the token
      // is named only once it runs: until `env` has replaced itself with it, that process still
      // carries the token it inherited, and a start that looked then would rightly end it.
      auto group = spawn(
          Command("sh").args({"-c",
                              "sleep 1000 & echo in-group $!; setsid sleep 1000 & echo setsid $!; "
                              "env -u TROV_AGENT_RUN sleep 1000 & p=$!; "
                              "while tr '\\0' '\\n' < /proc/$p/environ | grep -q "
                              "'^TROV_AGENT_RUN='; do sleep 0.01; done; "
                              "echo no-token $p; wait"}));
      auto session = spawn(Command("sh")
                               .args({"-c",
                                      "perl -e '$| = 1; setpgrp(0, 0); print \"in-session "
                                      "$$\\n\"; exec \"sleep\", \"1000\"' & wait"})
                               .lead_session());
      if (!group || !session) return 1;
      in_group.emplace(std::move(*group));
      in_session.emplace(std::move(*session));
    }
    for (;;) ::pause();
  }
  auto child = spawn(Command("sleep").arg("1000"));
  if (!child) {
    std::fprintf(stderr, "%s\n", platform::report(child.error()).c_str());
    return 1;
  }
  std::printf("%d\n", static_cast<int>(child->pid()));
  std::fflush(stdout);
  for (;;) ::pause();
}
