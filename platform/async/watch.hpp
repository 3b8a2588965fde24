// File: platform/async/watch.hpp
// A watch channel: one current value that any number of receivers read, each told when it changes.
#pragma once

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/async/internal/wait_list.hpp"
#include "platform/async/wait_error.hpp"

namespace platform::async {

template <class T>
class WatchSender;
template <class T>
class WatchReceiver;

namespace internal {

template <class T>
struct WatchState : std::enable_shared_from_this<WatchState<T>> {
  explicit WatchState(T initial) : value(std::move(initial)) {}

  mutable std::mutex mutex;
  T value;
  /// Counts the values sent; a receiver remembers the version it has seen.
  std::uint64_t version = 0;
  bool sender_alive = true;
  std::size_t receivers = 0;
  WaitList<boost::system::error_code> waiters;

  void cancel(std::uint64_t id) {
    std::unique_lock lock(mutex);
    auto entry = waiters.take(id);
    lock.unlock();
    if (entry) entry->complete(boost::asio::error::operation_aborted);
  }

  /// Wakes every waiter (a new value, or the sender gone).
  void wake_all(std::unique_lock<std::mutex>& lock, boost::system::error_code ec) {
    auto entries = waiters.take_all();
    lock.unlock();
    for (auto& entry : entries) entry.complete(ec);
  }
};

}  // namespace internal

/// Makes a watch channel holding `initial`. The receiver starts out having seen `initial`.
template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial);

/// The sending side; one per channel (move-only). Destroying it closes the channel: waiting
/// receivers are woken with `boost::asio::error::eof`.
template <class T>
class WatchSender {
 public:
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& other) noexcept {
    close();
    state_ = std::move(other.state_);
    return *this;
  }
  ~WatchSender() { close(); }

  /// Replaces the value and tells every receiver. The value is stored whether or not anybody
  /// receives, so a receiver subscribed later still sees it.
  void send(T value) {
    std::unique_lock lock(state_->mutex);
    state_->value = std::move(value);
    ++state_->version;
    state_->wake_all(lock, {});
  }

  /// A copy of the current value.
  T borrow() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }

  /// A new receiver that has seen the current value.
  WatchReceiver<T> subscribe() const;

  std::size_t receiver_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->receivers;
  }

 private:
  friend std::pair<WatchSender<T>, WatchReceiver<T>> make_watch<T>(T);
  explicit WatchSender(std::shared_ptr<internal::WatchState<T>> state) : state_(std::move(state)) {}
  void close() {
    if (!state_) return;
    std::unique_lock lock(state_->mutex);
    state_->sender_alive = false;
    state_->wake_all(lock, boost::asio::error::eof);
    state_.reset();
  }
  std::shared_ptr<internal::WatchState<T>> state_;
};

/// A receiving side. Copies are independent receivers, each with its own memory of what it saw.
template <class T>
class WatchReceiver {
 public:
  WatchReceiver(const WatchReceiver& other) : WatchReceiver(other.state_, other.seen_->load()) {}
  WatchReceiver& operator=(const WatchReceiver& other) {
    if (this != &other) *this = WatchReceiver(other);
    return *this;
  }
  WatchReceiver(WatchReceiver&& other) noexcept
      : state_(std::move(other.state_)), seen_(std::move(other.seen_)) {}
  WatchReceiver& operator=(WatchReceiver&& other) noexcept {
    detach();
    state_ = std::move(other.state_);
    seen_ = std::move(other.seen_);
    return *this;
  }
  ~WatchReceiver() { detach(); }

  /// A copy of the current value; does not mark it seen.
  T borrow() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }
  /// A copy of the current value, marked seen.
  T borrow_and_update() {
    std::lock_guard lock(state_->mutex);
    *seen_ = state_->version;
    return state_->value;
  }
  /// Whether a value was sent since this receiver last marked one seen.
  bool has_changed() const {
    std::lock_guard lock(state_->mutex);
    return state_->version != *seen_;
  }

  /// Waits until a value this receiver has not seen is there, and marks it seen; completes with
  /// `(error_code)`: none, or `eof` when the sender is gone and nothing new is left to see.
  template <class Token>
  auto async_changed(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler) { start_wait(std::move(handler)); }, token);
  }

  /// `co_await receiver.changed()`: a new value is there (and marked seen); `Closed` once the
  /// sender is gone and nothing new is left to see, `Cancelled` when the wait was cancelled.
  boost::asio::awaitable<std::expected<void, WaitError>> changed() {
    auto [ec] = co_await async_changed(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec == boost::asio::error::operation_aborted)
      co_return std::unexpected(WaitError::cancelled());
    if (ec) co_return std::unexpected(WaitError::closed());
    co_return std::expected<void, WaitError>();
  }

 private:
  friend class WatchSender<T>;
  friend std::pair<WatchSender<T>, WatchReceiver<T>> make_watch<T>(T);
  WatchReceiver(std::shared_ptr<internal::WatchState<T>> state, std::uint64_t seen)
      : state_(std::move(state)), seen_(std::make_shared<std::atomic<std::uint64_t>>(seen)) {
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
  }
  void detach() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      --state_->receivers;
    }
    // Only after the lock is released: this may be the last owner of the state and its mutex.
    state_.reset();
  }

  template <class Handler>
  void start_wait(Handler handler) {
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    // The newest value counts as seen when the waiter resumes, not when it was woken, so a value
    // sent in between is not reported a second time. The cell of what was seen is shared with the
    // waiter, so moving the receiver while it waits is harmless.
    auto mark_seen = [weak = std::weak_ptr(state_), seen = seen_](boost::system::error_code ec) {
      if (ec) return;
      if (auto state = weak.lock()) {
        std::lock_guard lock(state->mutex);
        *seen = state->version;
      }
    };
    auto complete =
        internal::posting<boost::system::error_code>(std::move(handler), std::move(mark_seen));
    std::unique_lock lock(state_->mutex);
    if (state_->version != *seen_) {
      lock.unlock();
      complete({});
      return;
    }
    if (!state_->sender_alive) {
      lock.unlock();
      complete(boost::asio::error::eof);
      return;
    }
    const auto id = state_->waiters.push(std::move(complete));
    // Still under the lock: once it is released the wait may complete on another thread and
    // its owner move on, after which its cancellation slot must not be touched any more.
    internal::on_cancel(slot, state_, id);
    lock.unlock();
  }

  std::shared_ptr<internal::WatchState<T>> state_;
  /// The version this receiver has seen.
  std::shared_ptr<std::atomic<std::uint64_t>> seen_;
};

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial) {
  auto state = std::make_shared<internal::WatchState<T>>(std::move(initial));
  WatchReceiver<T> receiver(state, 0);
  return {WatchSender<T>(std::move(state)), std::move(receiver)};
}

template <class T>
WatchReceiver<T> WatchSender<T>::subscribe() const {
  std::uint64_t version;
  {
    std::lock_guard lock(state_->mutex);
    version = state_->version;
  }
  return WatchReceiver<T>(state_, version);
}

}  // namespace platform::async
