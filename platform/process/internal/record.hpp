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

/// Ends what earlier processes whose records are no longer held left running, and keeps a record
/// of this process's own in `directory` from now on (see `record_children_in`).
std::expected<ChildrenRecord, std::error_code> take_over_record(const std::string& directory);

/// How a child enters this run's control group: `clone_into`, the group's open directory, to start
/// it there with clone3 (-1 where clone3 is refused or this build cannot), else through `procs`,
/// the group's `cgroup.procs` open for writing, to move itself in before it runs its program; both
/// -1 when the run has no group.
struct CgroupEntry {
  int clone_into = -1;
  int procs = -1;
};
CgroupEntry run_cgroup_entry();

/// Notes in the record that child `pid` leads a process group this run made: for every child that
/// is not proven inside the run's control group (the run has none, or the child could not enter
/// it), so that the next start also ends what that group holds.
void note_group(pid_t pid);

/// Whether the run is ending (`begin_end_run` or `end_run` was called): no child is started any
/// more, and killing a child is left to `end_run`.
bool run_ending();

/// Marks the run as ending without signalling anything: what `end_run` does first, for a stop to
/// call before anything else reacts to it.
void begin_end_run();

/// Ends everything this run started: SIGTERM to the group of every live child, so that each may
/// end its own children first, then, once they have ended or `grace` has passed, SIGKILL to
/// those groups, the run's control group ended as a whole and removed, and every other running
/// process the record proves the run's ended. The record is given up. Blocks. Answers how many
/// processes were left for the SIGKILL.
std::size_t end_run(std::chrono::milliseconds grace);

/// SIGKILL to the group of every live child and to the run's control group, without waiting.
void end_run_at_once();

}  // namespace platform::process::internal
