// File: platform/async/semaphore.hpp
// A counting semaphore for coroutines: permits are handed out in the order they were asked for.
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

/// Limits how many holders run at once. `acquire` completes in first-come order; a cancelled wait
/// leaves the queue and completes with `operation_aborted`.
class Semaphore {
  struct State;

 public:
  /// One permit; returned to the semaphore when destroyed. An empty permit holds nothing.
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&&) noexcept = default;
    Permit& operator=(Permit&& other) noexcept {
      release();
      state_ = std::move(other.state_);
      return *this;
    }
    ~Permit() { release(); }
    bool holds() const { return state_ != nullptr; }
    void release() {
      if (auto state = std::move(state_)) state->give_back();
    }

   private:
    friend class Semaphore;
    explicit Permit(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  explicit Semaphore(std::size_t permits) : state_(std::make_shared<State>(permits)) {}
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  /// Waits for a permit; completes with `(error_code, Permit)`.
  template <class Token>
  auto async_acquire(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, Permit)>(
        [state = state_](auto handler) { state->acquire(std::move(handler)); }, token);
  }

  /// `co_await semaphore.acquire()`: a permit, or `Cancelled` when the wait was cancelled (it
  /// then holds nothing and has left the queue).
  boost::asio::awaitable<std::expected<Permit, WaitError>> acquire() {
    auto [ec, permit] = co_await async_acquire(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return std::unexpected(WaitError::cancelled());
    co_return std::move(permit);
  }

  /// A permit when one is free now and nobody is waiting ahead.
  std::optional<Permit> try_acquire() {
    std::lock_guard lock(state_->mutex);
    if (state_->available == 0 || !state_->waiters.empty()) return std::nullopt;
    --state_->available;
    return Permit(state_);
  }

  std::size_t available() const {
    std::lock_guard lock(state_->mutex);
    return state_->available;
  }

 private:
  struct State : std::enable_shared_from_this<State> {
    explicit State(std::size_t permits) : available(permits) {}
    std::mutex mutex;
    std::size_t available;
    internal::WaitList<boost::system::error_code, Permit> waiters;

    template <class Handler>
    void acquire(Handler handler) {
      auto slot = boost::asio::get_associated_cancellation_slot(handler);
      auto complete = internal::posting<boost::system::error_code, Permit>(std::move(handler));
      std::unique_lock lock(mutex);
      if (available > 0 && waiters.empty()) {
        --available;
        lock.unlock();
        complete({}, Permit(shared_from_this()));
        return;
      }
      const auto id = waiters.push(std::move(complete));
      // Still under the lock: once it is released the wait may complete on another thread and
      // its owner move on, after which its cancellation slot must not be touched any more.
      internal::on_cancel(slot, shared_from_this(), id);
      lock.unlock();
    }

    void give_back() {
      std::unique_lock lock(mutex);
      auto next = waiters.pop_front();
      if (!next) {
        ++available;
        return;
      }
      // The permit passes straight to the first waiter.
      lock.unlock();
      next->complete({}, Permit(shared_from_this()));
    }

    void cancel(std::uint64_t id) {
      std::unique_lock lock(mutex);
      auto entry = waiters.take(id);
      lock.unlock();
      if (entry) entry->complete(boost::asio::error::operation_aborted, Permit());
    }
  };

  std::shared_ptr<State> state_;
};

}  // namespace platform::async
