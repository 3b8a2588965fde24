// File: platform/async/pool.cpp
#include "platform/async/pool.hpp"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace platform::async {

struct BlockingPool::Impl {
  explicit Impl(std::size_t most) : most(most) {}

  std::mutex mutex;
  std::condition_variable ready;
  std::deque<std::move_only_function<void()>> jobs;
  bool stopping = false;
  const std::size_t most;
  /// Threads waiting for a job.
  std::size_t idle = 0;
  std::vector<std::thread> threads;

  void run() {
    std::unique_lock lock(mutex);
    for (;;) {
      ++idle;
      ready.wait(lock, [&] { return stopping || !jobs.empty(); });
      --idle;
      if (stopping) return;
      auto job = std::move(jobs.front());
      jobs.pop_front();
      lock.unlock();
      job();
      // Destroyed before the lock is taken again: a job's destructor may post.
      job = nullptr;
      lock.lock();
    }
  }

  /// In a forked child, with `mutex` held since before the fork: the pool's threads are not there.
  /// What refers to them is left behind unused (never destroyed: joining or signalling threads
  /// that do not exist would hang), so that the child's pool starts threads of its own as work
  /// comes. The parent's queued jobs are left behind too; they belong to the parent's callers.
  void forget_parent_threads() {
    new std::vector<std::thread>(std::move(threads));
    threads.clear();
    new std::deque<std::move_only_function<void()>>(std::move(jobs));
    jobs.clear();
    new (&ready) std::condition_variable;
    idle = 0;
  }
};

// Every live pool and the list of installed ones, guarded across a fork: a child forked while
// another thread held one of their locks would inherit it locked and hang on its first post.
struct PoolRegistry {
  static std::mutex& mutex() {
    static std::mutex mutex;
    return mutex;
  }
  static std::vector<BlockingPool::Impl*>& live() {
    static std::vector<BlockingPool::Impl*> pools;
    return pools;
  }
  static std::vector<BlockingPool*>& installed() {
    static std::vector<BlockingPool*> pools;
    return pools;
  }

  static void before_fork() {
    mutex().lock();
    for (auto* pool : live()) pool->mutex.lock();
  }
  static void in_parent() {
    for (auto* pool : live()) pool->mutex.unlock();
    mutex().unlock();
  }
  static void in_child() {
    for (auto* pool : live()) {
      pool->forget_parent_threads();
      pool->mutex.unlock();
    }
    mutex().unlock();
  }
};

BlockingPool::BlockingPool(std::size_t threads)
    : impl_(std::make_unique<Impl>(std::max<std::size_t>(1, threads))) {
  static std::once_flag fork_handlers;
  std::call_once(fork_handlers, [] {
    ::pthread_atfork(PoolRegistry::before_fork, PoolRegistry::in_parent, PoolRegistry::in_child);
  });
  std::lock_guard lock(PoolRegistry::mutex());
  PoolRegistry::live().push_back(impl_.get());
}

BlockingPool::~BlockingPool() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->ready.notify_all();
  for (auto& thread : impl_->threads) thread.join();
  {
    std::lock_guard lock(PoolRegistry::mutex());
    std::erase(PoolRegistry::live(), impl_.get());
  }
  // The jobs that never started are dropped here, outside every lock: dropping one may run
  // destructors that post elsewhere.
  std::deque<std::move_only_function<void()>> dropped = std::move(impl_->jobs);
}

void BlockingPool::post(std::move_only_function<void()> job) {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->jobs.push_back(std::move(job));
    // Threads start when there is more to do than idle threads to do it, up to the limit, so a
    // process that never blocks much never holds many threads.
    if (impl_->jobs.size() > impl_->idle && impl_->threads.size() < impl_->most &&
        !impl_->stopping) {
      try {
        impl_->threads.emplace_back([impl = impl_.get()] { impl->run(); });
      } catch (const std::system_error&) {
        // No thread to be had now: the job waits for one of those running.
      }
    }
  }
  impl_->ready.notify_one();
}

std::size_t BlockingPool::size() const { return impl_->most; }

std::size_t BlockingPool::default_size() {
  return std::max(16u, 4 * std::max(1u, std::thread::hardware_concurrency()));
}

BlockingPool& blocking_pool() {
  {
    std::lock_guard lock(PoolRegistry::mutex());
    if (!PoolRegistry::installed().empty()) return *PoolRegistry::installed().back();
  }
  // Never destroyed: a job still running at exit must not hold up the end of the process.
  static BlockingPool* fallback = new BlockingPool(BlockingPool::default_size());
  return *fallback;
}

InstalledPool::InstalledPool(BlockingPool& pool) : pool_(&pool) {
  std::lock_guard lock(PoolRegistry::mutex());
  PoolRegistry::installed().push_back(pool_);
}

InstalledPool::~InstalledPool() {
  std::lock_guard lock(PoolRegistry::mutex());
  auto& pools = PoolRegistry::installed();
  // Runtimes may end in any order: remove this one's entry wherever it is.
  if (auto it = std::find(pools.rbegin(), pools.rend(), pool_); it != pools.rend())
    pools.erase(std::next(it).base());
}

struct Helpers::State {
  std::mutex mutex;
  std::condition_variable idle;
  bool closed = false;
  std::size_t running = 0;
  std::function<void()> work;
};

Helpers::Helpers(BlockingPool& pool, std::size_t count, std::function<void()> work) {
  if (count == 0) return;
  state_ = std::make_shared<State>();
  state_->work = std::move(work);
  for (std::size_t i = 0; i < count; ++i) {
    pool.post([state = state_] {
      {
        std::lock_guard lock(state->mutex);
        if (state->closed) return;
        ++state->running;
      }
      state->work();
      std::lock_guard lock(state->mutex);
      if (--state->running == 0) state->idle.notify_all();
    });
  }
}

Helpers& Helpers::operator=(Helpers&& other) noexcept {
  join();
  state_ = std::move(other.state_);
  return *this;
}

Helpers::~Helpers() { join(); }

void Helpers::join() {
  if (!state_) return;
  std::unique_lock lock(state_->mutex);
  state_->closed = true;
  state_->idle.wait(lock, [&] { return state_->running == 0; });
  // What the work refers to may go once this returns; helpers that start later never call it.
  state_->work = nullptr;
  lock.unlock();
  state_.reset();
}

}  // namespace platform::async
