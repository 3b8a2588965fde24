// File: platform/process/processors.cpp
// The affinity mask and the cgroup CPU quota.
#include "platform/process/processors.hpp"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>
#include <thread>

#include "platform/fs/whole_file.hpp"
#include "platform/process/internal/cgroup.hpp"
#include "platform/process/internal/proc.hpp"

namespace platform::process {

namespace {

/// The processors of the affinity mask, however many the machine has.
unsigned affinity_processors() {
  // The kernel answers EINVAL when the buffer is smaller than its own mask, so the size doubles
  // from 1024 processors until the call succeeds, up to 2^20.
  for (std::size_t count = 1024; count <= (std::size_t{1} << 20); count *= 2) {
    cpu_set_t* set = CPU_ALLOC(count);
    if (set == nullptr) break;
    const std::size_t size = CPU_ALLOC_SIZE(count);
    CPU_ZERO_S(size, set);
    if (::sched_getaffinity(0, size, set) == 0) {
      const int found = CPU_COUNT_S(size, set);
      CPU_FREE(set);
      if (found > 0) return static_cast<unsigned>(found);
      break;
    }
    CPU_FREE(set);
    if (errno != EINVAL) break;  // EINVAL: the mask is larger than `count` processors
  }
  // Reached when the mask could not be read or came back empty. hardware_concurrency may return 0
  // when it cannot tell, hence the floor of 1.
  return std::max(1u, std::thread::hardware_concurrency());
}

std::optional<unsigned> quota_processors(const CgroupFiles& where) {
  const auto own = internal::own_cgroup_directory(where.mounts, where.own_group);
  if (!own) return std::nullopt;
  std::optional<unsigned> least;
  // The quota of every group from the process's own up to the hierarchy's root applies.
  std::string path = own->directory;
  // With the mount at /sys/fs/cgroup and the group /a/b, this reads cpu.max in a/b, then in a,
  // then in the mount itself, and stops there because the path is no longer than the mount.
  for (;;) {
    auto text = platform::fs::read_whole_file((path.empty() ? "/" : path) + "/cpu.max");
    // A level whose file cannot be read or sets no limit is passed over, and the walk goes on
    // upwards.
    if (auto allowed = text ? processors_of_quota(*text) : std::nullopt)
      least = least ? std::min(*least, *allowed) : *allowed;
    if (path.size() <= own->mount.size()) break;
    path = path.substr(0, path.rfind('/'));
  }
  return least;
}

}  // namespace

std::optional<unsigned> processors_of_quota(std::string_view cpu_max) {
  const auto blank = cpu_max.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  const std::string_view quota_text = cpu_max.substr(0, blank);
  std::string_view period_text = cpu_max.substr(blank + 1);
  while (!period_text.empty() && (period_text.back() == '\n' || period_text.back() == ' '))
    period_text.remove_suffix(1);
  std::uint64_t quota = 0;
  std::uint64_t period = 0;
  // "max" is not a number, so an unlimited group leaves here with no value, as does a zero period
  // before it could divide.
  if (!internal::parse_number(quota_text, quota) || !internal::parse_number(period_text, period) ||
      period == 0)
    return std::nullopt;
  // 150000 / 100000 gives 1, and 50000 / 100000 gives 0, which is raised to 1. The upper bound
  // keeps the cast within unsigned.
  return static_cast<unsigned>(std::clamp<std::uint64_t>(quota / period, 1, 1u << 20));
}

unsigned usable_processors(const CgroupFiles& where) {
  const unsigned affinity = affinity_processors();
  const auto quota = quota_processors(where);
  return std::max(1u, quota ? std::min(affinity, *quota) : affinity);
}

}  // namespace platform::process
