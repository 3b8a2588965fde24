// File: platform/async/mutex.hpp
// An asynchronous mutex for coroutines: waiters get it in the order they asked, and waiting blocks
// no thread.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/async/internal/wait_list.hpp"
#include "platform/async/wait_error.hpp"

namespace platform::async {

/// A mutex that guards no data of its own: holding its `Guard` is what serialises the callers.
/// `lock` completes in first-come order; a cancelled wait leaves the queue and completes with
/// `operation_aborted`.
class FifoMutex {
  struct State;

 public:
  /// Ownership of the mutex; released when destroyed. An empty guard owns nothing.
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept = default;
    Guard& operator=(Guard&& other) noexcept {
      release();
      state_ = std::move(other.state_);
      return *this;
    }
    ~Guard() { release(); }
    bool owns_lock() const { return state_ != nullptr; }
    void release() {
      if (auto state = std::move(state_)) state->unlock();
    }

   private:
    friend class FifoMutex;
    explicit Guard(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  FifoMutex() : state_(std::make_shared<State>()) {}
  FifoMutex(const FifoMutex&) = delete;
  FifoMutex& operator=(const FifoMutex&) = delete;

  /// Waits for the mutex; completes with `(error_code, Guard)`.
  template <class Token>
  auto async_lock(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, Guard)>(
        [state = state_](auto handler) { state->lock(std::move(handler)); }, token);
  }

  /// `co_await mutex.lock()`: the guard, or `Cancelled` when the wait was cancelled (it then
  /// holds nothing and has left the queue).
  boost::asio::awaitable<std::expected<Guard, WaitError>> lock() {
    auto [ec, guard] = co_await async_lock(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return std::unexpected(WaitError::cancelled());
    co_return std::move(guard);
  }

  /// The guard when the mutex is free now, without waiting.
  std::optional<Guard> try_lock() {
    std::lock_guard lock(state_->mutex);
    if (state_->locked) return std::nullopt;
    state_->locked = true;
    return Guard(state_);
  }

  /// Whether somebody holds the mutex (for tests and diagnostics).
  bool is_locked() const {
    std::lock_guard lock(state_->mutex);
    return state_->locked;
  }

 private:
  struct State : std::enable_shared_from_this<State> {
    std::mutex mutex;
    bool locked = false;
    internal::WaitList<boost::system::error_code, Guard> waiters;

    template <class Handler>
    void lock(Handler handler) {
      auto slot = boost::asio::get_associated_cancellation_slot(handler);
      auto complete = internal::posting<boost::system::error_code, Guard>(std::move(handler));
      std::unique_lock lock(mutex);
      if (!locked) {
        locked = true;
        lock.unlock();
        complete({}, Guard(shared_from_this()));
        return;
      }
      const auto id = waiters.push(std::move(complete));
      // Still under the lock: once it is released the wait may complete on another thread and
      // its owner move on, after which its cancellation slot must not be touched any more.
      internal::on_cancel(slot, shared_from_this(), id);
      lock.unlock();
    }

    void unlock() {
      std::unique_lock lock(mutex);
      auto next = waiters.pop_front();
      if (!next) {
        locked = false;
        return;
      }
      // Ownership passes straight to the next waiter; the mutex never looks free in between, so
      // nobody can overtake the queue with try_lock.
      lock.unlock();
      next->complete({}, Guard(shared_from_this()));
    }

    void cancel(std::uint64_t id) {
      std::unique_lock lock(mutex);
      auto entry = waiters.take(id);
      lock.unlock();
      if (entry) entry->complete(boost::asio::error::operation_aborted, Guard());
    }
  };

  std::shared_ptr<State> state_;
};

}  // namespace platform::async
