// File: platform/async/pool.hpp
// The pool of threads for blocking work (git, whole-tree operations, heavy file work), apart from
// the threads that run coroutines, and a way for one call to borrow some of its threads.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

namespace platform::async {

/// Up to a fixed number of threads that run jobs in the order they were posted; a thread is started
/// when a job finds no idle one, and then stays. The runtime owns the one the agent uses
/// (`Runtime::blocking_pool`); code with no runtime at hand reaches it, or a fallback made on first
/// use, through `blocking_pool()`. Destroying the pool lets running jobs finish and drops the ones
/// that have not started.
///
/// A process forked while the pool has threads keeps the pool but not its threads nor its queued
/// jobs: the child's pool starts threads of its own as work comes.
class BlockingPool {
 public:
  /// A pool of at most `threads` threads (at least one); none runs before the first job.
  explicit BlockingPool(std::size_t threads);
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  ~BlockingPool();

  /// Queues `job` to run on one of the threads. Never blocks and never runs `job` inline.
  void post(std::move_only_function<void()> job);

  /// The most threads it runs at once.
  std::size_t size() const;

  /// The width the agent's pool is built with: blocking work mostly waits (on git servers, on
  /// children), so the pool is several times wider than the machine.
  static std::size_t default_size();

 private:
  friend struct PoolRegistry;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// The process's current blocking pool: the one most recently installed and still alive (the
/// running runtime's), or else a pool of `BlockingPool::default_size()` threads made on first use.
BlockingPool& blocking_pool();

/// Makes `pool` what `blocking_pool()` answers for as long as this object lives.
class InstalledPool {
 public:
  explicit InstalledPool(BlockingPool& pool);
  InstalledPool(const InstalledPool&) = delete;
  InstalledPool& operator=(const InstalledPool&) = delete;
  ~InstalledPool();

 private:
  BlockingPool* pool_;
};

/// Lends up to `count` threads of a pool to one piece of work that the calling thread also runs,
/// for as long as this object lives. Each helper calls `work()` once, if it starts in time.
///
/// `work` must be written so that any number of its participants may be missing: typically every
/// participant takes the next item from a shared counter until none is left. A helper that has not
/// started when `join` is called never runs, so the caller never waits for a pool thread to come
/// free; it cannot deadlock, even when it runs on the same pool, nor when the pool is busy.
class Helpers {
 public:
  Helpers() = default;
  Helpers(BlockingPool& pool, std::size_t count, std::function<void()> work);
  Helpers(Helpers&&) noexcept = default;
  Helpers& operator=(Helpers&& other) noexcept;
  /// Joins.
  ~Helpers();

  /// Stops helpers that have not started from starting and waits for those running to return.
  /// After it returns, `work` is never called again.
  void join();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace platform::async
