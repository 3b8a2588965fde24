// File: trov-remote/channel.cpp
// The queue of encoded events between a session's senders and its writer, and the writer task.
#include "trov-remote/channel.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>

#include "platform/async/completion.hpp"

namespace trov_remote::internal {

namespace asio = boost::asio;
using platform::async::WaitError;

Outbox::Outbox(std::size_t bound) : backlog_(std::make_shared<platform::async::Backlog>(bound)) {}

void Outbox::add_sender() {
  std::lock_guard lock(mutex_);
  ++senders_;
}

void Outbox::remove_sender() {
  std::unique_lock lock(mutex_);
  --senders_;
  // The last sender gone: a writer waiting on an empty queue learns that nothing more comes.
  if (senders_ == 0) wake_writer(lock);
}

void Outbox::wake_writer(std::unique_lock<std::mutex>& lock) {
  if (!waiting_) return;
  auto complete = std::move(*waiting_);
  waiting_.reset();
  lock.unlock();
  complete({});
}

void Outbox::cancel(std::uint64_t id) {
  std::unique_lock lock(mutex_);
  if (!waiting_ || waiting_id_ != id) return;
  auto complete = std::move(*waiting_);
  waiting_.reset();
  lock.unlock();
  complete(asio::error::operation_aborted);
}

asio::awaitable<std::expected<EventBlock, WaitError>> Outbox::next() {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (!blocks_.empty() && !writer_gone_) {
        EventBlock block = std::move(blocks_.front());
        blocks_.pop_front();
        if (blocks_.empty()) blocks_.clear();
        co_return block;
      }
      if (senders_ == 0 || writer_gone_ || closing_) co_return std::unexpected(WaitError::closed());
    }
    // Named before the co_await: g++ 12 destroys a capturing lambda written in a co_await's
    // operand twice.
    auto wait = [self = shared_from_this()](auto handler) {
      auto slot = asio::get_associated_cancellation_slot(handler);
      auto complete = platform::async::posting<boost::system::error_code>(std::move(handler));
      std::unique_lock lock(self->mutex_);
      if (!self->blocks_.empty() || self->senders_ == 0 || self->writer_gone_ || self->closing_) {
        lock.unlock();
        complete({});
        return;
      }
      self->waiting_ = std::move(complete);
      const auto id = ++self->waiting_id_;
      platform::async::on_cancel(slot, self, id);
    };
    constexpr auto token = asio::as_tuple(asio::use_awaitable);
    auto [ec] = co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(
        wait, token);
    if (ec) co_return std::unexpected(WaitError::cancelled());
  }
}

void Outbox::writer_ended() {
  std::unique_lock lock(mutex_);
  writer_gone_ = true;
  auto dropped = std::move(blocks_);
  blocks_.clear();
  lock.unlock();
  backlog_->close();
}

void Outbox::seal(std::uint16_t code, std::string reason) {
  std::unique_lock lock(mutex_);
  if (closing_) return;
  closing_.emplace(code, std::move(reason));
  wake_writer(lock);
}

std::optional<std::pair<std::uint16_t, std::string>> Outbox::closing() const {
  std::lock_guard lock(mutex_);
  return closing_;
}

asio::awaitable<void> write_events(platform::http::WebSocket ws, std::shared_ptr<Outbox> outbox) {
  for (;;) {
    auto block = co_await outbox->next();
    if (!block) break;
    auto sent = co_await ws.send_texts(block->texts, block->ends);
    // The block is written (or lost with the client): producers may go on.
    outbox->backlog()->dequeue(block->held());
    if (!sent) break;
  }
  outbox->writer_ended();
  // A cancelled writer still says goodbye; a close that fails (the client is gone) is no matter.
  co_await asio::this_coro::reset_cancellation_state();
  co_await asio::this_coro::throw_if_cancelled(false);
  if (auto closing = outbox->closing()) {
    co_await ws.close(closing->first, closing->second);
  } else {
    co_await ws.close();
  }
}

void start_writer(asio::any_io_executor executor, platform::http::WebSocket ws,
                  std::shared_ptr<Outbox> outbox, platform::async::ChannelSender<bool> ended,
                  std::shared_ptr<asio::cancellation_signal> stop) {
  auto slot = stop->slot();
  asio::co_spawn(
      executor, write_events(std::move(ws), std::move(outbox)),
      asio::bind_cancellation_slot(slot, [stop = std::move(stop), ended = std::move(ended)](
                                             std::exception_ptr) mutable { ended.send(true); }));
}

}  // namespace trov_remote::internal

namespace trov_remote {

namespace {

/// The sessions told of the agent's stop, and whether it stops.
struct Watchers {
  std::mutex mutex;
  bool stopping = false;
  std::uint64_t next = 0;
  std::map<std::uint64_t, std::function<void()>> waiting;
};

Watchers& watchers() {
  static Watchers* all = new Watchers();  // never destroyed: sessions may end after `main`
  return *all;
}

}  // namespace

void stop_sessions() {
  Watchers& all = watchers();
  std::lock_guard lock(all.mutex);
  if (all.stopping) return;
  all.stopping = true;
  // Under the lock, so that no session's watch ends while its callback runs.
  for (auto& [id, on_stop] : all.waiting) on_stop();
  all.waiting.clear();
}

StopWatch::StopWatch(std::function<void()> on_stop) {
  Watchers& all = watchers();
  std::lock_guard lock(all.mutex);
  if (all.stopping) {
    on_stop();
    return;
  }
  id_ = ++all.next;
  all.waiting.emplace(id_, std::move(on_stop));
}

StopWatch::~StopWatch() {
  if (id_ == 0) return;
  Watchers& all = watchers();
  std::lock_guard lock(all.mutex);
  all.waiting.erase(id_);
}

}  // namespace trov_remote
