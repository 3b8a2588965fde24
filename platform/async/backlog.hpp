// File: platform/async/backlog.hpp
// A bound on what producers hold for one slow consumer: output queued for it, and input read ahead
// of the work that turns input into output. Nothing is ever dropped for the bound: producers wait
// for room before they make more, and readers stop reading ahead, so the source waits instead.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>

#include "platform/async/internal/wait_list.hpp"
#include "platform/async/wait_error.hpp"

namespace platform::async {

/// The bytes one consumer's producers hold for it, in two parts: `queued` output the consumer has
/// not taken yet, and input `ahead`, read by a producer before it has turned it into output. The
/// output has room while `queued` is below the bound; reading ahead is allowed while both parts
/// together are (once the consumer is gone, while `ahead` alone is). Make it with
/// `std::make_shared`; any thread may use it.
class Backlog : public std::enable_shared_from_this<Backlog> {
 public:
  explicit Backlog(std::size_t bound) : bound_(bound == 0 ? 1 : bound) {}
  Backlog(const Backlog&) = delete;
  Backlog& operator=(const Backlog&) = delete;

  std::size_t bound() const { return bound_; }
  std::size_t queued() const {
    std::lock_guard lock(mutex_);
    return queued_;
  }
  std::size_t ahead() const {
    std::lock_guard lock(mutex_);
    return ahead_;
  }

  /// `n` bytes of output were queued for the consumer.
  void queue(std::size_t n) {
    std::lock_guard lock(mutex_);
    queued_ += n;
  }
  /// The consumer took `n` bytes of queued output; producers waiting for room go on once the
  /// output is well below the bound, so that each wait lets a good part of it through.
  void dequeue(std::size_t n) {
    std::unique_lock lock(mutex_);
    queued_ -= std::min(n, queued_);
    if (queued_ > resume_below() || waiters_.empty()) return;
    auto woken = waiters_.take_all();
    lock.unlock();
    for (auto& waiter : woken) waiter.complete({});
  }
  /// A producer read `n` bytes of input ahead of its work.
  void read_ahead(std::size_t n) {
    std::lock_guard lock(mutex_);
    ahead_ += n;
  }
  /// A producer's work took `n` bytes of what it had read ahead.
  void hand_on(std::size_t n) {
    std::lock_guard lock(mutex_);
    ahead_ -= std::min(n, ahead_);
  }

  /// Whether output may be queued now without waiting (always, once the consumer is gone).
  bool has_room() const {
    std::lock_guard lock(mutex_);
    return closed_ || queued_ < bound_;
  }
  /// Whether a producer may read more input ahead of its work. Once the consumer is gone its
  /// queued output no longer counts, but what is read ahead still does: that input is only
  /// discarded, and a source faster than its reader would otherwise be taken into memory without
  /// end, in one turn of the reader's loop.
  bool may_read_ahead() const {
    std::lock_guard lock(mutex_);
    return (closed_ ? ahead_ : queued_ + ahead_) < bound_;
  }

  /// The consumer is gone: nothing is kept for it any more, and no producer waits for room.
  void close() {
    std::unique_lock lock(mutex_);
    closed_ = true;
    auto woken = waiters_.take_all();
    lock.unlock();
    for (auto& waiter : woken) waiter.complete({});
  }
  bool is_closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

  /// Waits until output may be queued (`has_room`); completes with `(error_code)`:
  /// `operation_aborted` when the wait was cancelled.
  template <class Token>
  auto async_room(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [self = shared_from_this()](auto handler) {
          auto slot = boost::asio::get_associated_cancellation_slot(handler);
          auto complete = internal::posting<boost::system::error_code>(std::move(handler));
          std::unique_lock lock(self->mutex_);
          if (self->closed_ || self->queued_ < self->bound_) {
            lock.unlock();
            complete({});
            return;
          }
          const auto id = self->waiters_.push(std::move(complete));
          // Still under the lock: once released, the wait may complete on another thread.
          internal::on_cancel(slot, self, id);
          lock.unlock();
        },
        token);
  }

  /// `co_await backlog->room()`: at once when there is room, else once the consumer has taken
  /// enough; `Cancelled` when the wait was cancelled.
  boost::asio::awaitable<std::expected<void, WaitError>> room() {
    if (has_room()) co_return std::expected<void, WaitError>{};
    auto [ec] = co_await async_room(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return std::unexpected(WaitError::cancelled());
    co_return std::expected<void, WaitError>{};
  }

  /// Cancels the wait `id` (through a cancellation slot).
  void cancel(std::uint64_t id) {
    std::unique_lock lock(mutex_);
    auto entry = waiters_.take(id);
    lock.unlock();
    if (entry) entry->complete(boost::asio::error::operation_aborted);
  }

 private:
  std::size_t resume_below() const { return bound_ - bound_ / 4; }

  mutable std::mutex mutex_;
  const std::size_t bound_;
  std::size_t queued_ = 0;
  std::size_t ahead_ = 0;
  bool closed_ = false;
  internal::WaitList<boost::system::error_code> waiters_;
};

}  // namespace platform::async
