// File: platform/process/test_helper.cpp
// A program the process tests start in place of an agent. Without arguments it starts `sleep 1000`
// through this layer with the default drop policy (so the sleep asks to die with it), prints the
// sleep's pid, and waits to be killed. With `record DIR` it keeps its record of children in DIR
// (ending what an earlier run left there) and prints "ended N"; with `record DIR start` it then
// starts two shells that each leave a `sleep 1000` behind beyond the reach of the parent-death
// signal (one in the shell's own group, one in a group of its own inside the session the other
// shell leads), prints the sleeps' pids, and waits to be killed.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/process/process.hpp"

using namespace platform::process;

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "record") {
    auto ended = record_children_in(argv[2]);
    if (!ended) {
      std::fprintf(stderr, "%s\n", platform::report(ended.error()).c_str());
      return 1;
    }
    std::printf("ended %zu\n", *ended);
    std::fflush(stdout);
    if (argc < 4) return 0;
    // Each shell prints its sleep's pid on the helper's own output.
    auto in_group = spawn(Command("sh").args({"-c", "sleep 1000 & echo $!; wait"}));
    auto in_session = spawn(Command("sh")
                                .args({"-c",
                                       "perl -e '$| = 1; setpgrp(0, 0); print \"$$\\n\"; exec "
                                       "\"sleep\", \"1000\"' & wait"})
                                .lead_session());
    if (!in_group || !in_session) return 1;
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
