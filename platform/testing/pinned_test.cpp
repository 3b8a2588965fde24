// File: platform/testing/pinned_test.cpp
#include "platform/testing/pinned.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "platform/testing/temp_dir.hpp"

namespace platform::testing {
namespace {

/// Starts `argv` as a child of the test; its pid.
pid_t spawn(std::vector<std::string> argv) {
  std::vector<char*> pointers;
  for (auto& word : argv) pointers.push_back(word.data());
  pointers.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execv(pointers[0], pointers.data());
    ::_exit(127);
  }
  return pid;
}

/// The command line of process `pid`, its words separated by NULs.
std::string command_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

/// The signal that ended child `pid` (reaping it), or 0 when it exited.
int reap(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

TEST(Pinned, TellsEachStateOfItsProcess) {
  // What a pin answers at each point of a process's life: running, ended but not reaped (a
  // zombie, which `kill(pid, 0)` would call alive), reaped, and a pid that named nothing.
  struct Case {
    const char* state;
    bool valid, running, ended, reaped, signalled;
  };
  const Case cases[] = {
      {"running", true, true, false, false, true},
      {"zombie", true, false, true, false, true},
      {"reaped", true, false, true, true, false},
      {"nothing", false, false, true, true, false},
  };
  for (const Case& c : cases) {
    const std::string state = c.state;
    const pid_t pid = spawn({"/bin/sleep", "600"});
    ASSERT_GT(pid, 0);
    Pinned pin(state == "nothing" ? 0 : pid);
    if (state != "running") {
      ASSERT_EQ(::kill(pid, SIGKILL), 0);  // a child of this test, not reaped yet
      // The zombie is there once the pidfd reports the end.
      if (state == "zombie") {
        ASSERT_TRUE(pin.ends_within_10s());
      } else {
        ASSERT_EQ(reap(pid), SIGKILL);
      }
    }
    EXPECT_EQ(pin.valid(), c.valid) << state;
    EXPECT_EQ(pin.running(), c.running) << state;
    EXPECT_EQ(pin.ended_within(std::chrono::milliseconds(0)), c.ended) << state;
    EXPECT_EQ(pin.reaped_within(std::chrono::milliseconds(0)), c.reaped) << state;
    EXPECT_EQ(pin.signal(0), c.signalled) << state;
    if (state == "running") {
      ASSERT_TRUE(pin.kill());
      EXPECT_TRUE(pin.ends_within_10s());
    }
    if (state == "running" || state == "zombie") {
      EXPECT_EQ(reap(pid), SIGKILL) << state;
      EXPECT_TRUE(pin.reaped_within_10s()) << state;
    }
  }
}

TEST(Pinned, DroppingItKillsWhatStillRunsAndMovingItHandsTheDutyOn) {
  const pid_t first = spawn({"/bin/sleep", "600"});
  const pid_t second = spawn({"/bin/sleep", "600"});
  ASSERT_GT(first, 0);
  ASSERT_GT(second, 0);
  {
    Pinned moved;
    {
      Pinned pin(first);
      moved = std::move(pin);
    }
    // The moved-from pin went without a signal: the process is the moved-to pin's now.
    EXPECT_TRUE(moved.running());
    std::vector<Pinned> pins = pin_all({second});
    // Assigning over a pin drops what it held.
    moved = std::move(pins[0]);
    EXPECT_EQ(reap(first), SIGKILL);
    EXPECT_TRUE(moved.running());
  }
  EXPECT_EQ(reap(second), SIGKILL);
}

TEST(Pinned, APidFromAFileIsPinnedOnlyWhenItsCommandSaysItIsTheOneMeant) {
  TempDir dir;
  const std::string marker = dir.write("marker", "").string();
  // A program that waits for ever with the marker on its command line, and starts nothing.
  const pid_t pid = spawn({"/usr/bin/tail", "-f", marker});
  ASSERT_GT(pid, 0);
  const Pinned own(pid);
  // Until it has run the program, the child's command line is this test's.
  for (int i = 0; i < 60'000 && command_of(pid).find(marker) == std::string::npos; ++i)
    ::usleep(1000);
  {
    const Pinned other = pin_if_command_has(pid, (dir / "another").string());
    EXPECT_FALSE(other.valid());
  }
  // The pin that was not meant sent nothing.
  EXPECT_TRUE(own.running());
  {
    const Pinned meant = pin_if_command_has(pid, marker);
    EXPECT_TRUE(meant.valid());
    EXPECT_TRUE(meant.running());
  }
  // The one that held it killed it.
  EXPECT_TRUE(own.ends_within_10s());
  own.kill();
  EXPECT_EQ(reap(pid), SIGKILL);
  EXPECT_FALSE(pin_if_command_has(pid, marker).valid());
}

TEST(ReadFifoLines, ReadsWhatWritersSayAndTellsWhatDidNotCome) {
  // Writers that write while the read waits, and writers done before it starts (the FIFO held
  // open meanwhile, so that their text waits in it): the cases that must fail then fail by what was
  // written, not by how fast a loaded machine started the writers.
  struct Case {
    const char* name;
    std::vector<const char*> writers;  // shell commands, each writing to the FIFO "$0"
    bool done_before;
    std::size_t lines;
    std::vector<std::string> texts;  // what may be read
    std::string said;                // or what is said instead: before the FIFO's path,
    std::string error;               // and after it
  };
  const Case cases[] = {
      {"one line", {"echo 12 > \"$0\""}, false, 1, {"12\n"}, "", ""},
      {"two writers, a line each",
       {"echo 1 > \"$0\"", "echo 2 > \"$0\""},
       false,
       2,
       {"1\n2\n", "2\n1\n"},
       "",
       ""},
      {"two lines in one write", {"printf '1 2\\n3\\n' > \"$0\""}, false, 2, {"1 2\n3\n"}, "", ""},
      {"nobody writes", {}, true, 1, {}, "no line on ", " within 300 ms"},
      {"no line's end",
       {"printf 12 > \"$0\""},
       true,
       1,
       {},
       "0 of 1 lines on ",
       " within 300 ms: \"12\""},
      {"too few lines",
       {"echo 1 > \"$0\""},
       true,
       2,
       {},
       "1 of 2 lines on ",
       " within 300 ms: \"1\n\""},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const auto fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int held = c.done_before ? ::open(fifo.c_str(), O_RDWR | O_CLOEXEC) : -1;
    std::vector<pid_t> writers;
    for (const char* command : c.writers)
      writers.push_back(spawn({"/bin/sh", "-c", command, fifo}));
    if (c.done_before) {
      for (const pid_t pid : std::exchange(writers, {})) EXPECT_EQ(reap(pid), 0) << c.name;
    }
    const auto read = c.error.empty()
                          ? read_fifo_lines(fifo, c.lines)
                          : read_fifo_lines(fifo, c.lines, std::chrono::milliseconds(300));
    if (c.error.empty()) {
      ASSERT_TRUE(read) << c.name << ": " << read.error();
      EXPECT_NE(std::find(c.texts.begin(), c.texts.end(), *read), c.texts.end())
          << c.name << ": " << *read;
    } else {
      ASSERT_FALSE(read) << c.name;
      EXPECT_EQ(read.error(), c.said + fifo.string() + c.error) << c.name;
    }
    for (const pid_t pid : writers) EXPECT_EQ(reap(pid), 0) << c.name;
    if (held >= 0) ::close(held);
  }
}

}  // namespace
}  // namespace platform::testing
