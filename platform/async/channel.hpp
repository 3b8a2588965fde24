// File: platform/async/channel.hpp
// An unbounded channel from any number of senders to one receiver. Sending never waits.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/async/internal/wait_list.hpp"

namespace platform::async {

template <class T>
class ChannelSender;
template <class T>
class ChannelReceiver;

namespace internal {

template <class T>
struct ChannelState : std::enable_shared_from_this<ChannelState<T>> {
  std::mutex mutex;
  std::deque<T> items;
  std::size_t senders = 0;
  bool receiver_alive = true;
  WaitList<boost::system::error_code, std::optional<T>> waiters;

  void cancel(std::uint64_t id) {
    std::unique_lock lock(mutex);
    auto entry = waiters.take(id);
    lock.unlock();
    if (entry) entry->complete(boost::asio::error::operation_aborted, std::nullopt);
  }
};

}  // namespace internal

/// Makes an unbounded channel.
template <class T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> make_channel();

/// A sending side. Copies are further senders; the channel closes when the last one is gone.
template <class T>
class ChannelSender {
 public:
  ChannelSender(const ChannelSender& other) : ChannelSender(other.state_) {}
  ChannelSender& operator=(const ChannelSender& other) {
    if (this != &other) *this = ChannelSender(other);
    return *this;
  }
  ChannelSender(ChannelSender&& other) noexcept : state_(std::move(other.state_)) {}
  ChannelSender& operator=(ChannelSender&& other) noexcept {
    detach();
    state_ = std::move(other.state_);
    return *this;
  }
  ~ChannelSender() { detach(); }

  /// Queues `item` for the receiver; false (and the item dropped) when the receiver is gone.
  bool send(T item) {
    std::unique_lock lock(state_->mutex);
    if (!state_->receiver_alive) return false;
    if (auto waiter = state_->waiters.pop_front()) {
      lock.unlock();
      waiter->complete({}, std::optional<T>(std::move(item)));
      return true;
    }
    state_->items.push_back(std::move(item));
    return true;
  }

  /// Whether the receiver is gone.
  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_alive;
  }

 private:
  friend std::pair<ChannelSender<T>, ChannelReceiver<T>> make_channel<T>();
  explicit ChannelSender(std::shared_ptr<internal::ChannelState<T>> state)
      : state_(std::move(state)) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  void detach() {
    if (!state_) return;
    std::unique_lock lock(state_->mutex);
    if (--state_->senders == 0) {
      // Nothing more can arrive: whoever waits is told the channel is done.
      auto waiters = state_->waiters.take_all();
      lock.unlock();
      for (auto& waiter : waiters) waiter.complete({}, std::nullopt);
    } else {
      lock.unlock();
    }
    state_.reset();
  }
  std::shared_ptr<internal::ChannelState<T>> state_;
};

/// The receiving side (move-only). Destroying it makes later sends fail.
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
  /// once every sender is gone and the queue is empty.
  template <class Token>
  auto async_receive(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::optional<T>)>(
        [state = state_](auto handler) {
          auto slot = boost::asio::get_associated_cancellation_slot(handler);
          auto complete =
              internal::posting<boost::system::error_code, std::optional<T>>(std::move(handler));
          std::unique_lock lock(state->mutex);
          if (!state->items.empty()) {
            std::optional<T> item(std::move(state->items.front()));
            state->items.pop_front();
            lock.unlock();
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

  /// `co_await receiver.receive()`: the next item, or nothing once every sender is gone. Only a
  /// cancelled wait throws (`operation_aborted`).
  boost::asio::awaitable<std::optional<T>> receive() {
    auto [ec, item] = co_await async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) throw boost::system::system_error(ec);
    co_return std::move(item);
  }

  /// The next item when one is queued now.
  std::optional<T> try_receive() {
    std::lock_guard lock(state_->mutex);
    if (state_->items.empty()) return std::nullopt;
    std::optional<T> item(std::move(state_->items.front()));
    state_->items.pop_front();
    return item;
  }

 private:
  friend std::pair<ChannelSender<T>, ChannelReceiver<T>> make_channel<T>();
  explicit ChannelReceiver(std::shared_ptr<internal::ChannelState<T>> state)
      : state_(std::move(state)) {}
  void close() {
    if (!state_) return;
    std::unique_lock lock(state_->mutex);
    state_->receiver_alive = false;
    state_->items.clear();
    lock.unlock();
    state_.reset();
  }
  std::shared_ptr<internal::ChannelState<T>> state_;
};

template <class T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> make_channel() {
  auto state = std::make_shared<internal::ChannelState<T>>();
  ChannelSender<T> sender(state);
  return {std::move(sender), ChannelReceiver<T>(std::move(state))};
}

}  // namespace platform::async
