// File: platform/process/internal/proc.hpp
// The system's process table as /proc shows it: one process's group, session and start time, every
// process at once, and killing a chosen set of processes until none of them is left running.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace platform::process::internal {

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

/// SIGKILL to every running process `chosen` picks, round after round (a picked process may have
/// started another meanwhile), until a round finds none running or `limit` has passed. Answers
/// how many processes got the signal. Blocks: reads the whole of /proc each round.
std::size_t kill_until_gone(const std::function<bool(const ProcessEntry&)>& chosen,
                            std::chrono::milliseconds limit);

/// This boot of the machine, as the kernel names it (a UUID); empty when it cannot be read.
std::string boot_id();

}  // namespace platform::process::internal
