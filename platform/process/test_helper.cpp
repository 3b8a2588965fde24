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
// With `stoppable` it ends its children when stopped (`end_children_when_stopped`), starts a
// shell that runs to its end in a group of its own and leaves a `sleep 1000` there, prints the
// shell's and the sleep's pids on one line, and runs its loop until a signal ends it.
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>

#include "platform/process/process.hpp"

using namespace platform::process;

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "stoppable") {
    boost::asio::io_context loop;
    end_children_when_stopped(loop.get_executor());
    auto shell = spawn(
        Command("sh").args({"-c", "sleep 1000 & echo $$ $!; wait"}).on_drop(OnDrop::RunToEnd));
    if (!shell) return 1;
    loop.run();
    return 0;
  }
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
