// File: platform/testing/pinned_test.cpp
#include "platform/testing/pinned.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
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

#include "platform/testing/ci.hpp"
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

/// What became of a pin once its process's pid named another process, as a bit mask (0: the pin
/// neither saw the newcomer run nor signalled it, and the newcomer lives).
enum Reuse : int { kNotReused = 2, kSawItRun = 4, kSignalledIt = 8, kNewcomerDied = 16 };

/// Run as the first process of a pid namespace of its own, whose pids only it hands out: starts a
/// process, pins it, ends and reaps it, then makes the next process it starts take the same pid
/// (ns_last_pid of this namespace alone), and asks the pin. Only async-signal-safe calls and the
/// pin's system calls: it runs in a child forked from the test.
int reuse_in_own_namespace() {
  const pid_t first = ::fork();
  if (first == 0) {
    ::pause();
    ::_exit(0);
  }
  Pinned pin(first);
  pin.kill();
  int status = 0;
  ::waitpid(first, &status, 0);
  const int last = ::open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
  char number[16];
  int length = 0;
  for (pid_t value = first - 1; value > 0; value /= 10) number[length++] = '0' + value % 10;
  for (int i = 0; i < length / 2; ++i) std::swap(number[i], number[length - 1 - i]);
  const bool rewound = last >= 0 && ::write(last, number, length) == length;
  const pid_t newcomer = ::fork();
  if (newcomer == 0) {
    ::pause();
    ::_exit(0);
  }
  int result = rewound && newcomer == first ? 0 : kNotReused;
  if (pin.running()) result |= kSawItRun;
  if (pin.signal(SIGKILL)) result |= kSignalledIt;
  if (::waitpid(newcomer, &status, WNOHANG) != 0) result |= kNewcomerDied;
  ::kill(newcomer, SIGKILL);  // its own child, not reaped yet
  ::waitpid(newcomer, &status, 0);
  pin.let_go();
  return result;
}

TEST(Pinned, HoldsItsProcessNotThePidOnceThePidNamesAnother) {
  // The reuse is made in a pid namespace of the test's own, so that the machine's allocator is
  // left alone.
  const pid_t outer = ::fork();
  if (outer == 0) {
    if (::unshare(CLONE_NEWPID) != 0) ::_exit(1);
    const pid_t first = ::fork();
    if (first == 0) ::_exit(reuse_in_own_namespace());
    int status = 0;
    ::waitpid(first, &status, 0);
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 127);
  }
  ASSERT_GT(outer, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(outer, &status, 0), outer);
  ASSERT_TRUE(WIFEXITED(status));
  const int result = WEXITSTATUS(status);
  if (result == 1) TROV_SKIP_UNLESS_CI("a pid namespace of the test's own needs root");
  ASSERT_EQ(result & kNotReused, 0) << "the pid could not be had again";
  EXPECT_EQ(result & kSawItRun, 0) << "the pin took the newcomer for its process";
  EXPECT_EQ(result & kSignalledIt, 0) << "the pin signalled the newcomer";
  EXPECT_EQ(result & kNewcomerDied, 0) << "the newcomer died";
}

/// Whether child `pid` ends within 10 s, as `observer` (a pin of it) sees; killed and reaped either
/// way, so that a pin that failed to kill it fails the test instead of holding it for ever. The
/// signal that ended it.
int ended_by(pid_t pid, const Pinned& observer) {
  const bool ended = observer.ends_within_10s();
  observer.kill();
  const int sig = reap(pid);
  return ended ? sig : -1;
}

TEST(Pinned, DroppingItKillsWhatStillRunsAndMovingItHandsTheDutyOn) {
  const pid_t first = spawn({"/bin/sleep", "600"});
  const pid_t second = spawn({"/bin/sleep", "600"});
  ASSERT_GT(first, 0);
  ASSERT_GT(second, 0);
  const Pinned first_seen(first);
  const Pinned second_seen(second);
  {
    Pinned moved;
    {
      Pinned pin(first);
      moved = std::move(pin);
    }
    // The moved-from pin went without a signal: the process is the moved-to pin's now.
    EXPECT_TRUE(first_seen.running());
    std::vector<Pinned> pins = pin_all({second});
    // Assigning over a pin drops what it held.
    moved = std::move(pins[0]);
    EXPECT_EQ(ended_by(first, first_seen), SIGKILL);
    EXPECT_TRUE(second_seen.running());
  }
  EXPECT_EQ(ended_by(second, second_seen), SIGKILL);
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

TEST(WriteFifo, WritesOnceAReaderComesAndTellsWhenNoneDoes) {
  TempDir dir;
  const auto fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto out = dir / "out";

  // A reader that comes late: the write waits for it rather than fail at once.
  const pid_t reader = spawn({"/bin/sh", "-c", "sleep 0.3; head -n 1 \"$0\" > \"$1\"", fifo, out});
  const auto written = write_fifo_line(fifo);
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(reap(reader), 0);
  EXPECT_EQ(read_vanishing_file(out), "go\n");

  // No reader at all (the child that was to open it died first): an answer within the limit.
  const auto unread = write_fifo_line(fifo, "go", std::chrono::milliseconds(300));
  ASSERT_FALSE(unread);
  EXPECT_EQ(unread.error(), "no reader opened " + fifo.string() + " within 300 ms");

  // A reader that leaves before the write: an error, not a SIGPIPE that would end this test, and
  // none left pending for a later unblocking to deliver.
  const int held = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(held, 0);
  auto writer = open_fifo_for_writing(fifo);
  ASSERT_TRUE(writer) << writer.error();
  ::close(held);
  const auto broken = writer->write("go\n");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), "cannot write to the FIFO: Broken pipe");
  sigset_t pending;
  ASSERT_EQ(::sigpending(&pending), 0);
  EXPECT_FALSE(::sigismember(&pending, SIGPIPE));
}

}  // namespace
}  // namespace platform::testing
