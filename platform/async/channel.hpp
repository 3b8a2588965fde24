// File: platform/async/channel.hpp
// Channels from any number of senders to one receiver: an unbounded one, whose sends never wait,
// and a bounded one, whose sends wait for room so that a fast producer cannot outrun its consumer.
#pragma once

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <deque>
#include <expected>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/async/internal/wait_list.hpp"
#include "platform/async/lazy_queue.hpp"
#include "platform/async/wait_error.hpp"

namespace platform::async {

template <class T>
class ChannelSender;
template <class T>
class BoundedSender;
template <class T>
class ChannelReceiver;

namespace internal {

// Kept under its old name for the code that reached it here before it was public.
using platform::async::LazyQueue;

template <class T>
struct ChannelState : std::enable_shared_from_this<ChannelState<T>> {
  using SendCompletion = std::move_only_function<void(boost::system::error_code)>;
  /// A send waiting for room, holding its item.
  struct PendingSend {
    std::uint64_t id;
    T item;
    SendCompletion complete;
  };

  explicit ChannelState(std::size_t capacity) : capacity(capacity) {}

  std::mutex mutex;
  LazyQueue<T> items;
  /// How many items may be queued before a bounded send waits.
  const std::size_t capacity;
  std::size_t senders = 0;
  bool receiver_alive = true;
  WaitList<boost::system::error_code, std::optional<T>> waiters;
  /// A list, not a deque: an empty list allocates nothing, and an unbounded channel never has any.
  std::list<PendingSend> pending_sends;
  std::uint64_t next_send_id = 0;

  void cancel(std::uint64_t id) {
    std::unique_lock lock(mutex);
    auto entry = waiters.take(id);
    lock.unlock();
    if (entry) entry->complete(boost::asio::error::operation_aborted, std::nullopt);
  }

  void cancel_send(std::uint64_t id) {
    std::unique_lock lock(mutex);
    for (auto it = pending_sends.begin(); it != pending_sends.end(); ++it) {
      if (it->id != id) continue;
      auto complete = std::move(it->complete);
      pending_sends.erase(it);
      lock.unlock();
      complete(boost::asio::error::operation_aborted);
      return;
    }
  }

  /// Takes the next queued item, moving waiting sends into the room it leaves. Called under the
  /// lock; the sends let in are completed by the caller once it has released it.
  std::optional<T> take_item(std::vector<SendCompletion>& admitted) {
    if (items.empty()) return std::nullopt;
    std::optional<T> item(std::move(items.front()));
    items.pop_front();
    while (items.size() < capacity && !pending_sends.empty()) {
      items.push_back(std::move(pending_sends.front().item));
      admitted.push_back(std::move(pending_sends.front().complete));
      pending_sends.pop_front();
    }
    return item;
  }

  /// Hands `item` to a waiting receiver, or queues it when `force` or there is room. Called under
  /// the lock, which it releases when it took the item. Answers whether it did.
  bool deliver(std::unique_lock<std::mutex>& lock, T& item, bool force) {
    if (auto waiter = waiters.pop_front()) {
      lock.unlock();
      waiter->complete({}, std::optional<T>(std::move(item)));
      return true;
    }
    if (force || items.size() < capacity) {
      items.push_back(std::move(item));
      lock.unlock();
      return true;
    }
    return false;
  }
};

/// What both kinds of sender share: counting the senders, and closing the channel when the last
/// one goes.
template <class T>
class SenderBase {
 public:
  SenderBase(const SenderBase& other) : SenderBase(other.state_) {}
  SenderBase& operator=(const SenderBase& other) {
    if (this != &other) *this = SenderBase(other);
    return *this;
  }
  SenderBase(SenderBase&& other) noexcept : state_(std::move(other.state_)) {}
  SenderBase& operator=(SenderBase&& other) noexcept {
    detach();
    state_ = std::move(other.state_);
    return *this;
  }
  ~SenderBase() { detach(); }

  /// Whether the receiver is gone.
  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_alive;
  }

 protected:
  explicit SenderBase(std::shared_ptr<ChannelState<T>> state) : state_(std::move(state)) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  void detach() {
    if (!state_) return;
    std::unique_lock lock(state_->mutex);
    if (--state_->senders == 0 && state_->items.empty()) {
      // Nothing more can arrive: whoever waits is told the channel is done.
      auto waiters = state_->waiters.take_all();
      lock.unlock();
      for (auto& waiter : waiters) waiter.complete({}, std::nullopt);
    } else {
      lock.unlock();
    }
    state_.reset();
  }
  std::shared_ptr<ChannelState<T>> state_;
};

}  // namespace internal

/// Makes an unbounded channel.
template <class T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> make_channel();

/// Makes a channel that queues at most `capacity` items (at least one); further sends wait until
/// the receiver takes one.
template <class T>
std::pair<BoundedSender<T>, ChannelReceiver<T>> make_bounded_channel(std::size_t capacity);

/// A sending side of an unbounded channel. Copies are further senders; the channel closes when the
/// last one is gone.
template <class T>
class ChannelSender : public internal::SenderBase<T> {
 public:
  /// Queues `item` for the receiver; false (and the item dropped) when the receiver is gone.
  bool send(T item) {
    std::unique_lock lock(this->state_->mutex);
    if (!this->state_->receiver_alive) return false;
    this->state_->deliver(lock, item, true);
    return true;
  }

 private:
  friend std::pair<ChannelSender<T>, ChannelReceiver<T>> make_channel<T>();
  using internal::SenderBase<T>::SenderBase;
};

/// A sending side of a bounded channel. Copies are further senders; the channel closes when the
/// last one is gone. Waiting sends are let in in the order they came.
template <class T>
class BoundedSender : public internal::SenderBase<T> {
 public:
  /// Waits for room and queues `item`; completes with `(error_code)`: none, `eof` when the
  /// receiver is gone (the item dropped), or `operation_aborted` when the wait was cancelled (the
  /// item dropped, the queue unchanged).
  template <class Token>
  auto async_send(T item, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [state = this->state_](auto handler, T item) {
          auto slot = boost::asio::get_associated_cancellation_slot(handler);
          auto complete = internal::posting<boost::system::error_code>(std::move(handler));
          std::unique_lock lock(state->mutex);
          if (!state->receiver_alive) {
            lock.unlock();
            complete(boost::asio::error::eof);
            return;
          }
          // Waiting sends keep their order: nobody overtakes them while the queue is full.
          if (state->pending_sends.empty() && state->deliver(lock, item, false)) {
            complete({});
            return;
          }
          const auto id = state->next_send_id++;
          state->pending_sends.push_back({id, std::move(item), std::move(complete)});
          // Still under the lock: once it is released the wait may complete on another thread
          // and its owner move on, after which its cancellation slot must not be touched.
          internal::on_cancel(slot, state, id, &internal::ChannelState<T>::cancel_send);
          lock.unlock();
        },
        token, std::move(item));
  }

  /// `co_await sender.send(item)`: waits for room and queues the item; `Closed` when the receiver
  /// is gone, `Cancelled` when the wait was cancelled (the item dropped in both cases).
  boost::asio::awaitable<std::expected<void, WaitError>> send(T item) {
    auto [ec] =
        co_await async_send(std::move(item), boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec == boost::asio::error::operation_aborted)
      co_return std::unexpected(WaitError::cancelled());
    if (ec) co_return std::unexpected(WaitError::closed());
    co_return std::expected<void, WaitError>();
  }

 private:
  friend std::pair<BoundedSender<T>, ChannelReceiver<T>> make_bounded_channel<T>(std::size_t);
  using internal::SenderBase<T>::SenderBase;
};

/// The receiving side (move-only). Destroying it makes later and waiting sends fail.
template <class T>
class ChannelReceiver {
 public:
  ChannelReceiver(ChannelReceiver&& other) noexcept : state_(std::move(other.state_)) {}
  ChannelReceiver& operator=(ChannelReceiver&& other) noexcept {
    close();
    state_ = std::move(other.state_);
    return *this;
  }
  ~ChannelReceiver() { close(); }

  /// Waits for the next item; completes with `(error_code, optional<T>)`: the item, or nothing
  /// once every sender is gone and the queue is empty; `operation_aborted` when cancelled.
  template <class Token>
  auto async_receive(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::optional<T>)>(
        [state = state_](auto handler) {
          auto slot = boost::asio::get_associated_cancellation_slot(handler);
          auto complete =
              internal::posting<boost::system::error_code, std::optional<T>>(std::move(handler));
          std::vector<typename internal::ChannelState<T>::SendCompletion> admitted;
          std::unique_lock lock(state->mutex);
          if (auto item = state->take_item(admitted)) {
            lock.unlock();
            for (auto& send : admitted) send({});
            complete({}, std::move(item));
            return;
          }
          if (state->senders == 0) {
            lock.unlock();
            complete({}, std::nullopt);
            return;
          }
          const auto id = state->waiters.push(std::move(complete));
          // Still under the lock: once it is released the wait may complete on another thread and
          // its owner move on, after which its cancellation slot must not be touched any more.
          internal::on_cancel(slot, state, id);
          lock.unlock();
        },
        token);
  }

  /// `co_await receiver.receive()`: the next item; `Closed` once every sender is gone and the
  /// queue is empty, `Cancelled` when the wait was cancelled.
  boost::asio::awaitable<std::expected<T, WaitError>> receive() {
    auto [ec, item] = co_await async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return std::unexpected(WaitError::cancelled());
    if (!item) co_return std::unexpected(WaitError::closed());
    co_return std::move(*item);
  }

  /// The next item when one is queued now.
  std::optional<T> try_receive() {
    std::vector<typename internal::ChannelState<T>::SendCompletion> admitted;
    std::unique_lock lock(state_->mutex);
    auto item = state_->take_item(admitted);
    lock.unlock();
    for (auto& send : admitted) send({});
    return item;
  }

 private:
  friend std::pair<ChannelSender<T>, ChannelReceiver<T>> make_channel<T>();
  friend std::pair<BoundedSender<T>, ChannelReceiver<T>> make_bounded_channel<T>(std::size_t);
  explicit ChannelReceiver(std::shared_ptr<internal::ChannelState<T>> state)
      : state_(std::move(state)) {}
  void close() {
    if (!state_) return;
    std::unique_lock lock(state_->mutex);
    state_->receiver_alive = false;
    state_->items.clear();
    auto pending = std::exchange(state_->pending_sends, {});
    lock.unlock();
    for (auto& send : pending) send.complete(boost::asio::error::eof);
    state_.reset();
  }
  std::shared_ptr<internal::ChannelState<T>> state_;
};

template <class T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> make_channel() {
  auto state = std::make_shared<internal::ChannelState<T>>(std::numeric_limits<std::size_t>::max());
  ChannelSender<T> sender(state);
  return {std::move(sender), ChannelReceiver<T>(std::move(state))};
}

template <class T>
std::pair<BoundedSender<T>, ChannelReceiver<T>> make_bounded_channel(std::size_t capacity) {
  auto state = std::make_shared<internal::ChannelState<T>>(std::max<std::size_t>(1, capacity));
  BoundedSender<T> sender(state);
  return {std::move(sender), ChannelReceiver<T>(std::move(state))};
}

}  // namespace platform::async
