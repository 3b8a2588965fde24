// File: platform/async/runtime.hpp
// The threads that run coroutines (one event loop per worker thread) and the blocking pool beside
// them.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <thread>
#include <vector>

#include "platform/async/pool.hpp"

namespace platform::async {

/// A set of event loops, each run by one thread of its own. What runs on a loop is never run by two
/// threads at once and needs no strand; an I/O event is handled by the thread that waited for it,
/// so serving a request wakes no other thread. Work is spread by handing each new connection to the
/// next loop in turn (`next_executor`). A loop busy with long work holds up only what was given to
/// it; the other loops go on serving, which is why long work goes to the runtime's blocking pool.
/// While the runtime lives, its pool is the process's current one (`blocking_pool()`).
class Runtime {
 public:
  /// Builds `loops` loops (at least one), whose threads start with `start`, and a blocking pool of
  /// at most `blocking_threads` threads, started as work comes.
  explicit Runtime(unsigned loops, std::size_t blocking_threads = BlockingPool::default_size());
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  /// Stops the loops and joins their threads, then the blocking pool's (jobs that have not started
  /// are dropped).
  ~Runtime();

  /// Starts one thread per loop. The loops keep running, even when idle, until `stop`.
  void start();
  /// Makes every loop return as soon as it can; `join` waits for their threads.
  void stop();
  void join();

  std::size_t size() const { return loops_.size(); }
  /// The first loop: where the program's own tasks start.
  boost::asio::any_io_executor executor() const { return loops_.front()->get_executor(); }
  /// Every loop's executor, in order.
  std::vector<boost::asio::any_io_executor> executors() const;
  /// The pool for blocking work, for whoever needs to hand it on.
  BlockingPool& blocking_pool() { return pool_; }

 private:
  using Guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
  std::vector<std::unique_ptr<boost::asio::io_context>> loops_;
  std::vector<Guard> guards_;
  std::vector<std::thread> threads_;
  // After the loops: destroyed first, so a job that completes while the pool is being joined still
  // finds its loop.
  BlockingPool pool_;
  InstalledPool installed_{pool_};
};

/// Hands out executors in turn, from any thread.
class RoundRobin {
 public:
  explicit RoundRobin(std::vector<boost::asio::any_io_executor> executors)
      : executors_(std::move(executors)) {}
  bool empty() const { return executors_.empty(); }
  boost::asio::any_io_executor next() {
    return executors_[next_.fetch_add(1, std::memory_order_relaxed) % executors_.size()];
  }

 private:
  std::vector<boost::asio::any_io_executor> executors_;
  std::atomic<std::size_t> next_{0};
};

}  // namespace platform::async
