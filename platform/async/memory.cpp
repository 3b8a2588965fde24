// File: platform/async/memory.cpp
#include "platform/async/memory.hpp"

#include <malloc.h>

#include <atomic>

namespace platform::async {

namespace {

// Whether a release is queued and has not started: later calls need not queue another, since it
// will also return what they freed.
std::atomic<bool> queued{false};

}  // namespace

void return_freed_memory_promptly() {
  constexpr int kThreshold = 1 << 20;
  ::mallopt(M_MMAP_THRESHOLD, kThreshold);
  ::mallopt(M_TRIM_THRESHOLD, kThreshold);
}

void release_freed_memory(BlockingPool& pool) {
  if (queued.exchange(true)) return;
  pool.post([] {
    // Cleared before the release starts, so that memory freed while it runs queues the next one.
    queued.store(false);
    ::malloc_trim(0);
  });
}

}  // namespace platform::async
