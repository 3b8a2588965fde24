// File: platform/process/processors.cpp
// The affinity mask and the cgroup CPU quota.
#include "platform/process/processors.hpp"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace platform::process {

namespace {

/// The processors of the affinity mask, however many the machine has.
unsigned affinity_processors() {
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
  return std::max(1u, std::thread::hardware_concurrency());
}

/// This process's cgroup (version 2) as a path below the cgroup file system, or absent.
std::optional<std::string> own_cgroup(const std::filesystem::path& own_group) {
  std::ifstream file(own_group);
  for (std::string line; std::getline(file, line);) {
    if (line.starts_with("0::")) return line.substr(3);
  }
  return std::nullopt;
}

std::optional<unsigned> quota_processors(const CgroupFiles& where) {
  auto group = own_cgroup(where.own_group);
  if (!group) return std::nullopt;
  std::optional<unsigned> least;
  // The quota of every group from the process's own up to the root applies.
  std::string path = *group;
  for (;;) {
    std::ifstream file(where.root.native() + path + (path.ends_with('/') ? "" : "/") + "cpu.max");
    std::stringstream text;
    text << file.rdbuf();
    if (auto allowed = processors_of_quota(text.str()))
      least = least ? std::min(*least, *allowed) : *allowed;
    if (path.empty() || path == "/") break;
    const auto slash = path.rfind('/');
    path = slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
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
  auto read = [](std::string_view text, std::uint64_t& out) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
    return error == std::errc() && end == text.data() + text.size();
  };
  if (!read(quota_text, quota) || !read(period_text, period) || period == 0) return std::nullopt;
  return static_cast<unsigned>(std::clamp<std::uint64_t>(quota / period, 1, 1u << 20));
}

unsigned usable_processors(const CgroupFiles& where) {
  const unsigned affinity = affinity_processors();
  const auto quota = quota_processors(where);
  return std::max(1u, quota ? std::min(affinity, *quota) : affinity);
}

}  // namespace platform::process
