// File: platform/process/internal/cgroup.hpp
// The control group (cgroup version 2) a run of the agent keeps its children in: made beneath the
// agent's own group, ended as a whole with `cgroup.kill`, and removed once empty.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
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

/// This process's own group (version 2) as a directory, and the mount it is below.
struct OwnCgroup {
  /// Where the hierarchy is mounted: `/sys/fs/cgroup`, or `/sys/fs/cgroup/unified` beside
  /// version 1.
  std::string mount;
  /// The group's directory, below `mount` (or `mount` itself for the root group).
  std::string directory;
};

/// Where this process's own group (version 2) is: the "0::" line of the file `cgroup_file` names
/// (/proc/self/cgroup) on the mount of type "cgroup2" that the file `mounts_file` lists
/// (/proc/self/mounts). ENOENT when either is missing. The one reader of the agent's own group:
/// the run's group is made beneath it, and the CPU quota is read along it.
std::expected<OwnCgroup, std::error_code> own_cgroup_directory(
    const std::string& mounts_file = "/proc/self/mounts",
    const std::string& cgroup_file = "/proc/self/cgroup");

/// How the children of a run enter its group before they run their program.
enum class Entry {
  /// The kernel starts them there (clone3 with CLONE_INTO_CGROUP): nothing to move, no lock of
  /// the hierarchy per start.
  Clone,
  /// Each child moves itself there (it writes "0" to the group's `cgroup.procs`, opened by the
  /// agent beforehand) between the clone and the execution of its program: where clone3 is
  /// refused (a seccomp filter answering ENOSYS or EPERM) or this build has no routine for it.
  Move,
};

/// Whether this build's spawning routine can start a child inside a group (clone3 with
/// CLONE_INTO_CGROUP, the child on a stack of its own): on x86-64 only.
#if defined(__x86_64__)
inline constexpr bool kClonesIntoCgroup = true;
#else
inline constexpr bool kClonesIntoCgroup = false;
#endif

/// A run's group, made and open.
struct RunCgroup {
  /// Its absolute path.
  std::string path;
  /// The group's directory, to start children in (clone3's CLONE_INTO_CGROUP).
  platform::fs::Fd directory;
  /// Its `cgroup.procs`, open for writing, for a child that moves itself in.
  platform::fs::Fd procs;
  /// How children enter it: tried once, as the group is made.
  Entry entry = Entry::Clone;
};

/// Makes the group of the run `token` beneath this process's own group, and finds how children
/// can enter it: started there by the kernel where this build can and the kernel lets it, else
/// moving themselves in. Fails where the hierarchy is not mounted, the process may not make a
/// group there (not root, no delegated subtree), the kernel cannot end a group as a whole (no
/// `cgroup.kill`, before Linux 5.14), or no child can enter it either way: nothing is left then.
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
