// File: platform/process/internal/record.hpp
// The record of a run's children: a file per running agent in a directory of the agent's own,
// locked for the agent's whole life, that lets the next start prove which running processes an
// agent that was killed left behind, and end them. Where the machine allows, the run also keeps
// its children in a control group of its own, which ends them all whatever they did.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/process/process.hpp"

namespace platform::process::internal {

/// How many random bytes a run's token holds (written as twice as many hexadecimal digits).
inline constexpr std::size_t kRunTokenBytes = 16;

/// Whether `text` has the form of a run's token: 32 lowercase hexadecimal digits.
bool is_run_token(std::string_view text);

/// Ends what earlier processes whose records are no longer held left running, and keeps a record
/// of this process's own in `directory` from now on (see `record_children_in`).
std::expected<ChildrenRecord, std::error_code> take_over_record(const std::string& directory);

/// The open directory of this run's control group, which every child is started in; -1 when the
/// run has none.
int run_cgroup_directory();

/// Notes in the record that child `pid` leads a process group this run made. Kept only where the
/// run has no control group: the next start then also ends what that group holds.
void note_group(pid_t pid);

/// Whether the run is ending (`end_run` began): no child is started any more.
bool run_ending();

/// Ends everything this run started: SIGTERM to the group of every live child, so that each may
/// end its own children first, then, once they have ended or `grace` has passed, SIGKILL to
/// those groups, the run's control group ended as a whole and removed, and every other running
/// process the record proves the run's ended. The record is given up. Blocks. Answers how many
/// processes were left for the SIGKILL.
std::size_t end_run(std::chrono::milliseconds grace);

/// SIGKILL to the group of every live child and to the run's control group, without waiting.
void end_run_at_once();

}  // namespace platform::process::internal
