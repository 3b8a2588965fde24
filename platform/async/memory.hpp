// File: platform/async/memory.hpp
// Handing memory that the process has freed back to the system, off the event loops.
#pragma once

#include "platform/async/pool.hpp"

namespace platform::async {

/// Sets the allocator up to hand freed memory back to the system: called once at start-up by a
/// process that serves large requests. glibc raises its thresholds as large blocks are freed (up to
/// 32 MiB for giving a block a mapping of its own, 64 MiB for trimming), and the free end of the
/// arena of a thread other than the main one goes back to the system only past the trim threshold
/// (`release_freed_memory` cannot return it). Fixed at 1 MiB, a block of a megabyte or more is
/// unmapped when freed, and an arena's free end beyond a megabyte is returned.
void return_freed_memory_promptly();

/// Returns to the system the memory that the process has freed but the allocator keeps for reuse
/// (glibc keeps freed small blocks in its arenas for as long as the process lives, so a burst of
/// large requests would leave the process at their peak). Runs on a thread of `pool`, since it
/// takes tens of milliseconds after hundreds of megabytes were freed; a call made while an earlier
/// one waits to start is folded into it. For after large records have been released.
void release_freed_memory(BlockingPool& pool = blocking_pool());

}  // namespace platform::async
