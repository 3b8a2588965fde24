// File: platform/async/memory_test.cpp
// Tests of handing freed memory back to the system.
#include "platform/async/memory.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/allocator.hpp"

namespace platform::async {
namespace {

#ifndef TROV_SANITIZER_ALLOCATOR
// The resident set of this process in KiB.
long resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

// Many small blocks, as a parsed manifest's paths are, made and freed on a thread of their own (its
// own arena, as an event loop's is), while one made after them stays: the free space lies inside
// the arena and at its end, which only the allocator's set-up lets go back. Answers what went
// wrong, or nothing.
std::string freed_blocks_go_back() {
  return_freed_memory_promptly();
  const long before = resident_kib();
  std::unique_ptr<int> pin;
  long full = 0;
  std::thread([&] {
    std::vector<std::string> blocks;
    for (int i = 0; i < 2'000'000; ++i) blocks.emplace_back(40, 'x');
    pin = std::make_unique<int>(1);
    full = resident_kib();
  }).join();
  const long freed = resident_kib();
  if (full - before < 100'000) return "the blocks should take over 100 MB";

  BlockingPool pool(1);
  release_freed_memory(pool);
  release_freed_memory(pool);  // folded into the first while it waits
  std::latch released(1);
  pool.post([&] { released.count_down(); });  // one thread: runs after the release
  released.wait();
  const long after = resident_kib();
  if (after - before < (full - before) / 4) return {};
  return "before " + std::to_string(before) + " KiB, full " + std::to_string(full) +
         " KiB, freed " + std::to_string(freed) + " KiB, released " + std::to_string(after) +
         " KiB";
}

// In a process of its own (this style of death test starts the test program afresh), so that what
// earlier tests left in the allocator's arenas cannot change where the blocks land.
TEST(ReleaseFreedMemory, SmallBlocksFreedOnAnotherThreadGoBackToTheSystem) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const std::string fault = freed_blocks_go_back();
        std::fputs(fault.c_str(), stderr);
        std::_Exit(fault.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "^$");
}
#endif

}  // namespace
}  // namespace platform::async
