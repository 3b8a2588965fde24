// File: platform/testing/pinned.hpp
// How tests follow the processes they learn of by number: each is pinned by a pidfd at the moment
// its pid is learned, so that what the test later asks of it or sends it reaches that process or
// none, even once its pid names another process (a busy machine reuses pids within seconds). And
// the FIFOs a test and its children meet at, read and written within a bound instead of for ever.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace platform::testing {

/// One process pinned by a pidfd. Pin it while the test knows the pid names the right process (a
/// child of its own not yet reaped, a process that said its pid and now waits); a pin of a pid
/// that named no process, or of nothing at all, stands for a process that has ended. Dropping the
/// pin kills the process if it still runs, so that nothing a test learned of outlives it.
class Pinned {
 public:
  /// A pin of nothing: ended, reaped, never signalled.
  Pinned() = default;
  /// Pins the process `pid` names now.
  explicit Pinned(pid_t pid);
  ~Pinned();
  Pinned(Pinned&& other) noexcept;
  Pinned& operator=(Pinned&& other) noexcept;
  Pinned(const Pinned&) = delete;
  Pinned& operator=(const Pinned&) = delete;

  /// The pid the process had when pinned (for messages).
  pid_t pid() const { return pid_; }
  /// Whether a process was pinned: false when the pid named none (it had ended and been reaped).
  bool valid() const { return fd_ >= 0; }

  /// Whether the process has ended within `limit` (an unreaped one has ended).
  bool ended_within(std::chrono::milliseconds limit) const;
  bool ends_within_10s() const { return ended_within(std::chrono::seconds(10)); }
  /// Whether the process still runs: pinned, and not ended.
  bool running() const;
  /// Whether the process has ended and been reaped within `limit`: it left no zombie behind.
  bool reaped_within(std::chrono::milliseconds limit) const;
  bool reaped_within_10s() const { return reaped_within(std::chrono::seconds(10)); }

  /// Sends `sig` to the process unless it has been reaped; true when sent.
  bool signal(int sig) const;
  bool kill() const;
  /// Lets the process go without a signal: a pin taken of a pid that, looked at once pinned,
  /// turned out to name a process the test does not mean.
  void let_go();

 private:
  pid_t pid_ = 0;
  int fd_ = -1;
};

/// Pins each of `pids`, at once (pids read from a listing of /proc go stale as quickly as any).
std::vector<Pinned> pin_all(const std::vector<pid_t>& pids);

/// Pins `pid`, learned where it may have been left long before (a pid file of a server that may
/// be gone): the pin holds the process only when, once pinned, its command line holds `marker`;
/// otherwise it is a pin of nothing. Looked at after pinning, so that what is looked at is what the
/// pin holds.
Pinned pin_if_command_has(pid_t pid, std::string_view marker);

/// What could be read of a file that may vanish while it is read, such as a /proc file of another
/// process (reading one whose process has just ended fails with ESRCH, which a stream turns into an
/// exception); empty when it is gone.
std::string read_vanishing_file(const std::string& path);

/// How long a test waits at most for a child to write to a FIFO: the child may first be built and
/// started by a real toolchain, which on a loaded machine (or under the sanitizers) takes minutes.
inline constexpr std::chrono::minutes kFifoWait{5};

/// Reads from the FIFO at `path` until `lines` whole lines have come (from one writer or several;
/// the FIFO is held open for writing too, so a writer that closes is no end), waiting at most
/// `limit` in all. The lines as read, or what went wrong: "no line on <path> within 5 min" when
/// nothing came, the count that came otherwise.
std::expected<std::string, std::string> read_fifo_lines(
    const std::filesystem::path& path, std::size_t lines = 1,
    std::chrono::milliseconds limit = kFifoWait);

/// A FIFO held open for writing; its reader sees the FIFO's end once this is dropped.
class FifoWriter {
 public:
  explicit FifoWriter(int fd) : fd_(fd) {}
  ~FifoWriter();
  FifoWriter(FifoWriter&& other) noexcept;
  FifoWriter& operator=(FifoWriter&&) = delete;
  FifoWriter(const FifoWriter&) = delete;
  FifoWriter& operator=(const FifoWriter&) = delete;

  /// Writes `text` (a line or two: it must fit in the FIFO's buffer, as any test's does). Empty, or
  /// what went wrong: a reader that has gone is an error here, not a SIGPIPE that ends the test.
  std::expected<void, std::string> write(std::string_view text);

 private:
  int fd_;
};

/// Opens the FIFO at `path` for writing once a reader has opened it, waiting at most `limit`
/// instead of for ever (an open for writing blocks until a reader comes, and a child that died
/// first never comes). The writer, or "no reader opened <path> within 5 min".
std::expected<FifoWriter, std::string> open_fifo_for_writing(
    const std::filesystem::path& path, std::chrono::milliseconds limit = kFifoWait);

/// Writes `line` and a newline to the FIFO at `path` once a reader has opened it, waiting at most
/// `limit`: the tests' way of letting a child held there go on.
std::expected<void, std::string> write_fifo_line(const std::filesystem::path& path,
                                                 std::string_view line = "go",
                                                 std::chrono::milliseconds limit = kFifoWait);

}  // namespace platform::testing
