// File: platform/async/pool.cpp
#include "platform/async/pool.hpp"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace platform::async {

struct BlockingPool::Impl {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<std::move_only_function<void()>> jobs;
  bool stopping = false;
  std::vector<std::thread> threads;

  void run() {
    for (;;) {
      std::unique_lock lock(mutex);
      ready.wait(lock, [&] { return stopping || !jobs.empty(); });
      if (stopping) return;
      auto job = std::move(jobs.front());
      jobs.pop_front();
      lock.unlock();
      job();
    }
  }
};

namespace {

// Every live pool, so that a fork can take all their locks first: a child forked while a pool
// thread held its pool's lock would otherwise inherit it locked and hang on its first post.
std::mutex& live_mutex() {
  static std::mutex mutex;
  return mutex;
}
// The lock of every live pool.
std::vector<std::mutex*>& live_pools() {
  static std::vector<std::mutex*> pools;
  return pools;
}

void before_fork() {
  live_mutex().lock();
  for (auto* pool : live_pools()) pool->lock();
}
void after_fork() {
  for (auto* pool : live_pools()) pool->unlock();
  live_mutex().unlock();
}

std::mutex& installed_mutex() {
  static std::mutex mutex;
  return mutex;
}
std::vector<BlockingPool*>& installed_pools() {
  static std::vector<BlockingPool*> pools;
  return pools;
}

}  // namespace

BlockingPool::BlockingPool(std::size_t threads) : impl_(std::make_unique<Impl>()) {
  static std::once_flag fork_handlers;
  std::call_once(fork_handlers, [] { ::pthread_atfork(before_fork, after_fork, after_fork); });
  {
    std::lock_guard lock(live_mutex());
    live_pools().push_back(&impl_->mutex);
  }
  for (std::size_t i = 0; i < std::max<std::size_t>(1, threads); ++i)
    impl_->threads.emplace_back([impl = impl_.get()] { impl->run(); });
}

BlockingPool::~BlockingPool() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->ready.notify_all();
  for (auto& thread : impl_->threads) thread.join();
  {
    std::lock_guard lock(live_mutex());
    std::erase(live_pools(), &impl_->mutex);
  }
  // The jobs that never started are dropped here, outside every lock: dropping one may run
  // destructors that post elsewhere.
  std::deque<std::move_only_function<void()>> dropped = std::move(impl_->jobs);
}

void BlockingPool::post(std::move_only_function<void()> job) {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->jobs.push_back(std::move(job));
  }
  impl_->ready.notify_one();
}

std::size_t BlockingPool::size() const { return impl_->threads.size(); }

std::size_t BlockingPool::default_size() {
  return std::max(16u, 4 * std::max(1u, std::thread::hardware_concurrency()));
}

BlockingPool& blocking_pool() {
  {
    std::lock_guard lock(installed_mutex());
    if (!installed_pools().empty()) return *installed_pools().back();
  }
  // Never destroyed: a job still running at exit must not hold up the end of the process.
  static BlockingPool* fallback = new BlockingPool(BlockingPool::default_size());
  return *fallback;
}

InstalledPool::InstalledPool(BlockingPool& pool) : pool_(&pool) {
  std::lock_guard lock(installed_mutex());
  installed_pools().push_back(pool_);
}

InstalledPool::~InstalledPool() {
  std::lock_guard lock(installed_mutex());
  auto& pools = installed_pools();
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
