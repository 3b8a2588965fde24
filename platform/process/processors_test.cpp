// File: platform/process/processors_test.cpp
// The processors this process may use: the parsing of a cgroup's `cpu.max`, and its quota applied
// along a cgroup tree laid out for the test.
#include "platform/process/processors.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/fs/test_tree.hpp"

namespace platform::process {
namespace {

using platform::fs::testing::TempDir;
using platform::fs::testing::write_file;

unsigned affinity_count() {
  cpu_set_t set;
  EXPECT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
  return static_cast<unsigned>(CPU_COUNT(&set));
}

TEST(UsableProcessors, AQuotaLimitsTheProcessorsAndMaxDoesNot) {
  struct Quota {
    const char* text;
    std::optional<unsigned> processors;
  };
  const Quota quotas[] = {
      {"max 100000\n", std::nullopt}, {"200000 100000\n", 2u},      {"150000 100000", 1u},
      {"50000 100000\n", 1u},         {"800000 100000\n", 8u},      {"", std::nullopt},
      {"100000 0\n", std::nullopt},   {"x 100000\n", std::nullopt},
  };
  for (const Quota& q : quotas) EXPECT_EQ(processors_of_quota(q.text), q.processors) << q.text;

  // The quota applied: a cgroup tree laid out for each case, this process's group named in a file
  // of the same form as /proc/self/cgroup, the hierarchy's mount in one of the form of
  // /proc/self/mounts. A quota can only lower what the affinity mask allows, so on a machine of one
  // processor every case gives 1.
  const unsigned affinity = affinity_count();
  auto at_most = [&](unsigned quota) { return std::min(affinity, quota); };
  // Where version 2 is mounted: alone, as on most machines, or beside the controllers of version 1
  // below a file system of another type, as on this build machine.
  const std::string alone = "cgroup2 {} cgroup2 rw,nosuid,nodev,noexec,relatime 0 0\n";
  const std::string beside_version_1 =
      "tmpfs {}/.. tmpfs rw,relatime,mode=755 0 0\n"
      "cgroup {}/../cpu cgroup rw,relatime,cpu 0 0\n"
      "cgroup {}/../memory cgroup rw,relatime,memory 0 0\n"
      "cgroup2 {} cgroup2 rw,relatime 0 0\n";
  struct Layout {
    const char* name;
    std::string own_group;  // the content of the file naming this process's group
    std::vector<std::pair<std::string, std::string>> cpu_max;  // group -> its cpu.max
    unsigned processors;
    std::string mounts = "";  // the mounts, "{}" for the hierarchy's mount point
  };
  const Layout layouts[] = {
      {"the group's own quota",
       "0::/a/b\n",
       {{"a", "max 100000\n"}, {"a/b", "100000 100000\n"}},
       at_most(1)},
      {"a quota above the group",
       "0::/a/b\n",
       {{"a", "100000 100000\n"}, {"a/b", "max 100000\n"}},
       at_most(1)},
      {"the lowest of several",
       "0::/a/b\n",
       {{"", "max 100000\n"}, {"a", "300000 100000\n"}, {"a/b", "200000 100000\n"}},
       at_most(2)},
      {"the root group", "0::/\n", {{"", "100000 100000\n"}}, at_most(1)},
      {"version 1 lines before the version 2 one",
       "4:cpu,cpuacct:/x\n0::/a\n",
       {{"a", "100000 100000\n"}},
       at_most(1)},
      {"version 2 mounted beside version 1",
       "4:cpu:/\n0::/a/b\n",
       {{"a", "100000 100000\n"}, {"a/b", "max 100000\n"}},
       at_most(1),
       beside_version_1},
      {"a quota above the group, beside version 1",
       "0::/a\n",
       {{"", "200000 100000\n"}, {"a", "300000 100000\n"}},
       at_most(2),
       beside_version_1},
      {"max everywhere", "0::/a/b\n", {{"", "max 100000\n"}, {"a", "max 100000\n"}}, affinity},
      {"an unreadable quota", "0::/a\n", {{"a", "half\n"}}, affinity},
      {"no version 2 group", "4:cpu,cpuacct:/a\n", {{"a", "100000 100000\n"}}, affinity},
      {"no file naming the group", "", {{"a", "100000 100000\n"}}, affinity},
      {"no version 2 mount",
       "0::/a\n",
       {{"a", "100000 100000\n"}},
       affinity,
       "cgroup {} cgroup rw,relatime,cpu 0 0\n"},
  };
  for (const Layout& layout : layouts) {
    TempDir dir;
    const std::filesystem::path hierarchy = dir.path() / "fs" / "cgroup" / "unified";
    CgroupFiles where{dir.path() / "mounts", dir.path() / "self-cgroup"};
    std::filesystem::create_directories(hierarchy);
    std::string mounts = layout.mounts.empty() ? alone : layout.mounts;
    for (std::size_t at; (at = mounts.find("{}")) != std::string::npos;)
      mounts.replace(at, 2, hierarchy.string());
    write_file(where.mounts.string(), mounts);
    if (!layout.own_group.empty()) write_file(where.own_group.string(), layout.own_group);
    for (const auto& [group, text] : layout.cpu_max)
      write_file((hierarchy / group / "cpu.max").string(), text);
    EXPECT_EQ(usable_processors(where), layout.processors) << layout.name;
  }

  // This process: at least one, and never more than its affinity mask allows.
  EXPECT_GE(usable_processors(), 1u);
  EXPECT_LE(usable_processors(), affinity);
}

}  // namespace
}  // namespace platform::process
