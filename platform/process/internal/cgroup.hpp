// File: platform/process/internal/cgroup.hpp
// The control group (cgroup version 2) a run of the agent keeps its children in: made beneath the
// agent's own group, ended as a whole with `cgroup.kill`, and removed once empty.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/fs/fd.hpp"

namespace platform::process::internal {

/// The name of a run's group: the run's token after a fixed prefix.
std::string run_cgroup_name(std::string_view token);

/// Where the version 2 hierarchy is mounted (the first mount of type "cgroup2" in
/// /proc/self/mounts), absent when it is not.
std::optional<std::string> cgroup2_mount(std::string_view mounts);

/// This process's own group in the version 2 hierarchy (the "0::" line of /proc/self/cgroup),
/// absent when there is none.
std::optional<std::string> own_cgroup(std::string_view cgroups);

/// A run's group, made and open.
struct RunCgroup {
  /// Its absolute path.
  std::string path;
  /// The group's directory, to start children in (clone3's CLONE_INTO_CGROUP).
  platform::fs::Fd directory;
};

/// Makes the group of the run `token` beneath this process's own group. Fails where the hierarchy
/// is not mounted, the process may not make a group there (not root, no delegated subtree), or the
/// kernel cannot end a group as a whole (no `cgroup.kill`, before Linux 5.14): nothing is left
/// then.
std::expected<RunCgroup, std::error_code> make_run_cgroup(std::string_view token);

/// Whether `path` can be a run's group of `token` on this machine: below the mount of the version 2
/// hierarchy, with no "." or ".." step, and named after the token.
bool is_run_cgroup_path(std::string_view path, std::string_view token);

/// Ends every process in the group at `path` and in the groups below it (`cgroup.kill`), waits
/// until none is left (at most `limit`), and removes them. Answers how many processes they held
/// when they were ended. Nothing when `path` is not a group of the version 2 hierarchy. Blocks.
std::size_t end_cgroup(const std::string& path, std::chrono::milliseconds limit);

/// `cgroup.kill` of the group open as `directory`, without waiting. Safe from any thread.
void kill_cgroup(int directory);

/// Whether any process is left in the group open as `directory` or below it.
bool cgroup_populated(int directory);

}  // namespace platform::process::internal
