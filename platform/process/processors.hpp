// File: platform/process/processors.hpp
// How many processors this process may really use: the ones it may be scheduled on, within the CPU
// quota of its control group.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace platform::process {

/// Where the cgroup (version 2) quota is read from: the list of mounts that names where the
/// version 2 hierarchy is (`/sys/fs/cgroup`, or `/sys/fs/cgroup/unified` beside version 1), and
/// the file naming this process's group below it. The same reader finds the group a run of the
/// agent keeps its children under.
struct CgroupFiles {
  std::filesystem::path mounts = "/proc/self/mounts";
  std::filesystem::path own_group = "/proc/self/cgroup";
};

/// The processors this process may use: those of its affinity mask (`taskset`), fewer when a CPU
/// quota of its cgroup (version 2 `cpu.max`, on its group or any group above it) allows less,
/// the quota divided by its period and rounded down; at least 1. Reads /proc and /sys each call
/// (`where` says where else, for tests).
unsigned usable_processors(const CgroupFiles& where = {});

/// The whole processors a `cpu.max` text ("200000 100000", "max 100000") allows: absent when it
/// sets no limit or cannot be read; at least 1 when it does.
std::optional<unsigned> processors_of_quota(std::string_view cpu_max);

}  // namespace platform::process
