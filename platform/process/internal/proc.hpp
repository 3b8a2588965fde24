// File: platform/process/internal/proc.hpp
// The system's process table as /proc shows it: one process's group, session, start time and
// environment, every process at once, and killing a chosen set of processes until none of them is
// left running.
#pragma once

#include <sys/types.h>

#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::process::internal {

/// Whether `word` is, in full, a decimal number that fits `T` (no sign for an unsigned `T`, no
/// blank, nothing after it); the number in `out`.
template <class T>
bool parse_number(std::string_view word, T& out) {
  const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), out);
  return error == std::errc() && end == word.data() + word.size();
}

/// What /proc/<pid>/stat tells of one process.
struct ProcessEntry {
  pid_t pid = 0;
  /// The one-letter state: 'Z' for a zombie, 'X' for a dead process.
  char state = '?';
  pid_t group = 0;
  pid_t session = 0;
  /// When the process started, in clock ticks since the machine booted: with the pid, it names
  /// one process for as long as the machine runs.
  std::uint64_t start_time = 0;

  /// Whether the process still runs (neither a zombie nor dead).
  bool running() const { return state != 'Z' && state != 'X'; }
};

/// Parses the text of a /proc/<pid>/stat file; absent when it is not one.
std::optional<ProcessEntry> parse_stat(std::string_view text);

/// The entry of process `pid`, absent when there is no such process (or it cannot be read).
std::optional<ProcessEntry> read_process(pid_t pid);

/// Every process of the system (those that end while the table is read may be missing).
std::vector<ProcessEntry> list_processes();

/// The values of the variable `name` in the environment process `pid` started its program with
/// (/proc/<pid>/environ; every entry of that name, in order). Empty when there is none, or when
/// the process is gone or its environment cannot be read (another user's, without privilege).
std::vector<std::string> environment_values(pid_t pid, std::string_view name);

/// Decides whether a process is to be killed. `candidate` sees only the table's entry and is
/// asked first, for every process; `proven`, when given, is asked next for a candidate once the
/// process is pinned by a pidfd, so that what it reads of the process under /proc (its
/// environment) belongs to the process the signal goes to.
struct KillChoice {
  std::function<bool(const ProcessEntry&)> candidate;
  std::function<bool(const ProcessEntry&)> proven = nullptr;
};

/// SIGKILL to every running process `choice` picks, this process excepted, round after round (a
/// picked process may have started another meanwhile), until a round finds none running or
/// `limit` has passed. The signal goes through a pidfd opened before the process is looked at
/// again, so a pid that is freed and reused meanwhile never passes it on to another process.
/// Answers how many processes got the signal. Blocks: reads the whole of /proc each round.
std::size_t kill_until_gone(const KillChoice& choice, std::chrono::milliseconds limit);

/// This boot of the machine, as the kernel names it (a UUID); empty when it cannot be read.
std::string boot_id();

}  // namespace platform::process::internal
