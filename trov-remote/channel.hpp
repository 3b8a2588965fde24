// File: trov-remote/channel.hpp
// What every WebSocket session shares: the bounded queue of encoded events, the writer task that
// puts them on the wire (one Text frame per event, several frames per write), the reader task that
// notices the client leaving, the race between the work and the client, and the teardown that ends
// a session with a Close frame.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/async/backlog.hpp"
#include "platform/async/channel.hpp"
#include "platform/async/lazy_queue.hpp"
#include "platform/async/memory.hpp"
#include "platform/base/error.hpp"
#include "platform/http/websocket.hpp"

namespace trov_remote {

/// The text of a `fatal` event for `error`: its message, then each cause's, outermost first,
/// joined by ": ".
template <platform::ChainedError E>
std::string causes(const E& error) {
  return platform::report(error);
}

/// An event of a session: a record with `nlohmann::ordered_json to_json() const`, whose first
/// member names its variant.
template <class E>
concept SessionEvent = requires(const E& e) {
  { e.to_json() } -> std::convertible_to<nlohmann::ordered_json>;
};

/// An event that can append its compact JSON text itself (the same text as `to_json().dump()`),
/// sparing the document for the events a session sends by the hundred thousand.
template <class E>
concept AppendsJson = requires(const E& e, std::string& out) {
  { e.append_json(out) } -> std::same_as<void>;
};

/// The compact JSON text of one event. Invalid UTF-8 in its texts is replaced, never a reason to
/// lose the event.
template <SessionEvent Event>
void append_event_text(std::string& out, const Event& event) {
  if constexpr (AppendsJson<Event>) {
    event.append_json(out);
  } else {
    out += event.to_json().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
}

template <SessionEvent Event>
std::string event_text(const Event& event) {
  std::string out;
  append_event_text(out, event);
  return out;
}

/// How much of its client's output a session holds at most: events encoded and not yet written
/// to the connection, and output of its work read ahead of being turned into events. Beyond it the
/// work's output is no longer read (cargo and benches wait on their pipes, Vivado on its terminal)
/// until the client has taken enough; nothing is dropped. One line of a child's output (at most
/// 16 MiB) may come on top.
inline constexpr std::size_t kClientBacklog = std::size_t{24} << 20;

namespace internal {

/// Encoded events, in order, in blocks that the writer takes one at a time.
struct EventBlock {
  /// The events' texts one after another.
  std::string texts;
  /// Where each event ends in `texts`.
  std::vector<std::size_t> ends;
  /// The memory the block holds, as its session's bound counts it.
  std::size_t held() const { return texts.capacity() + ends.capacity() * sizeof(std::size_t); }
};

/// The queue between a session's senders and its writer: encoded events, the count of senders and
/// the bound on what is held (a `Backlog` shared with the readers of the work's output). Any thread
/// may send.
class Outbox : public std::enable_shared_from_this<Outbox> {
 public:
  explicit Outbox(std::size_t bound);
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  const std::shared_ptr<platform::async::Backlog>& backlog() const { return backlog_; }

  void add_sender();
  void remove_sender();

  /// Appends one event through `encode(std::string&)`; false (nothing kept) once the writer has
  /// ended.
  template <class Encode>
  bool push(Encode&& encode) {
    std::unique_lock lock(mutex_);
    if (writer_gone_ || closing_) return false;
    if (blocks_.empty() || blocks_.back().texts.size() >= kBlock) {
      // A block after a full one is a flood: it gets its whole size at once, and room for as many
      // events as the one before, rather than growing by doubling to twice what it holds.
      std::size_t events = 0;
      if (!blocks_.empty()) events = blocks_.back().ends.size();
      blocks_.push_back(EventBlock{});
      if (events > 0) {
        blocks_.back().texts.reserve(kBlock + kBlock / 8);
        blocks_.back().ends.reserve(events + events / 8);
      }
      backlog_->queue(blocks_.back().held());
    }
    EventBlock& block = blocks_.back();
    // What the block holds, not what it uses: its memory is what the bound is about.
    const std::size_t before = block.held();
    encode(block.texts);
    block.ends.push_back(block.texts.size());
    backlog_->queue(block.held() - before);
    wake_writer(lock);
    return true;
  }

  /// The writer's wait for the next block: the block, or nothing once every sender is gone and
  /// everything was taken; `Cancelled` when the wait was cancelled.
  boost::asio::awaitable<std::expected<EventBlock, platform::async::WaitError>> next();

  /// The writer has ended: what is queued goes, later events are discarded, and no producer waits
  /// for room any more.
  void writer_ended();

  /// Nothing more is taken (later events are discarded): the writer sends what is queued, then
  /// closes with `code` and `reason`, whatever senders are left.
  void seal(std::uint16_t code, std::string reason);

  /// The code and reason the writer closes with, once sealed.
  std::optional<std::pair<std::uint16_t, std::string>> closing() const;

  void cancel(std::uint64_t id);

 private:
  /// How large a block grows before the next event starts another: the writer takes one at a time,
  /// so the room it makes comes back in steps of this size.
  static constexpr std::size_t kBlock = 256 * 1024;

  /// Completes the writer's wait, if it waits; releases the lock.
  void wake_writer(std::unique_lock<std::mutex>& lock);

  mutable std::mutex mutex_;
  /// Set by `seal`.
  std::optional<std::pair<std::uint16_t, std::string>> closing_;
  /// Nothing allocated while empty: an idle session's queue costs nothing.
  platform::async::LazyQueue<EventBlock> blocks_;
  std::size_t senders_ = 0;
  bool writer_gone_ = false;
  std::optional<std::move_only_function<void(boost::system::error_code)>> waiting_;
  std::uint64_t waiting_id_ = 0;
  std::shared_ptr<platform::async::Backlog> backlog_;
};

}  // namespace internal

/// Where a session's work and its tasks put events. Sending never waits and never drops while the
/// client is there: the event is encoded and queued at once. Producers of floods of events wait for
/// `room` before they produce more, so that what the session holds stays within its bound. Copies
/// are further senders; once every sender is gone, the writer ends the session when it has written
/// what is queued. Once the writer has ended, sending fails and the event is discarded.
template <class Event>
class EventSender {
 public:
  EventSender(const EventSender& other) : outbox_(other.outbox_) {
    if (outbox_) outbox_->add_sender();
  }
  EventSender& operator=(const EventSender& other) {
    if (this != &other) *this = EventSender(other);
    return *this;
  }
  EventSender(EventSender&& other) noexcept : outbox_(std::move(other.outbox_)) {}
  EventSender& operator=(EventSender&& other) noexcept {
    release();
    outbox_ = std::move(other.outbox_);
    return *this;
  }
  ~EventSender() { release(); }

  /// Queues `event` for the client; false (the event discarded) once the writer has ended.
  bool send(const Event& event) {
    return outbox_->push([&](std::string& out) { append_event_text(out, event); });
  }

  /// Waits while the session holds its bound of output for the client; at once when the client
  /// is gone.
  boost::asio::awaitable<std::expected<void, platform::async::WaitError>> room() {
    return outbox_->backlog()->room();
  }

  /// The bound on what the session holds for its client, for readers of the work's output.
  const std::shared_ptr<platform::async::Backlog>& backlog() const { return outbox_->backlog(); }

  /// Sends `last` as the session's last event: what was queued before it goes, nothing sent after
  /// it does, and the writer then closes with `code` and `reason` without waiting for the other
  /// senders.
  void send_last(const Event& last, std::uint16_t code, std::string reason) {
    send(last);
    outbox_->seal(code, std::move(reason));
  }

  /// A sender of a fresh queue and the queue itself (for the writer).
  static std::pair<EventSender, std::shared_ptr<internal::Outbox>> make(std::size_t bound) {
    auto outbox = std::make_shared<internal::Outbox>(bound);
    return {EventSender(outbox), outbox};
  }

 private:
  explicit EventSender(std::shared_ptr<internal::Outbox> outbox) : outbox_(std::move(outbox)) {
    outbox_->add_sender();
  }
  void release() {
    if (outbox_) outbox_->remove_sender();
    outbox_.reset();
  }
  std::shared_ptr<internal::Outbox> outbox_;
};

/// The Close code and reason of a session ended because the agent stops (1001: going away).
inline constexpr std::uint16_t kStoppingCode = 1001;
inline constexpr std::string_view kStopping = "the agent is stopping";

/// Tells every open session, and each one that opens after it, that the agent stops: each sends
/// its client an event that says so, then a Close with `kStoppingCode`. Safe from any thread;
/// only the first call does anything.
void stop_sessions();

/// A session's registration for the agent's stop, for as long as it lives. `on_stop` runs once,
/// on the thread that calls `stop_sessions` (at once, in the constructor, when the agent already
/// stops): it must only hand the news to the session's own loop.
class StopWatch {
 public:
  explicit StopWatch(std::function<void()> on_stop);
  StopWatch(const StopWatch&) = delete;
  StopWatch& operator=(const StopWatch&) = delete;
  ~StopWatch();

 private:
  std::uint64_t id_ = 0;
};

namespace internal {

/// Why a session's race ended, with the work's result when it finished.
template <class Result>
struct Outcome {
  enum class Why : std::uint8_t { Finished, ClientLeft, Stopping };
  Why why = Why::Finished;
  std::optional<Result> result;
};

/// Takes events in order and sends them, one Text frame each, as many at once as are queued, until
/// every sender is gone, a send fails or the task is cancelled (the client left), then closes
/// without a status code.
boost::asio::awaitable<void> write_events(platform::http::WebSocket ws,
                                          std::shared_ptr<Outbox> outbox);

/// Discards whatever the client sends, without keeping any of it; announces its leaving (a Close,
/// a read error, the end of the connection) as an empty outcome, as soon as it is seen, whatever
/// the writer is doing.
template <class Result>
boost::asio::awaitable<void> read_until_gone(
    platform::http::WebSocket ws, platform::async::ChannelSender<Outcome<Result>> outcome) {
  co_await ws.discard_until_gone();
  outcome.send(Outcome<Result>{Outcome<Result>::Why::ClientLeft, std::nullopt});
}

/// Runs the work and announces its result. A work that throws counts as one that did nothing; a
/// cancelled one announces nothing, since nobody waits for it any more.
template <class Event, class Result, class Work>
boost::asio::awaitable<void> run_work(std::shared_ptr<Work> work, EventSender<Event> events,
                                      platform::async::ChannelSender<Outcome<Result>> outcome,
                                      Result abandoned) {
  std::optional<Result> result;
  try {
    result.emplace(co_await (*work)(std::move(events)));
  } catch (...) {
    result.emplace(std::move(abandoned));
  }
  outcome.send(Outcome<Result>{Outcome<Result>::Why::Finished, std::move(result)});
}

/// Starts the writer task on `executor`; `ended` hears from it once it has closed. The signal
/// cancels it.
void start_writer(boost::asio::any_io_executor executor, platform::http::WebSocket ws,
                  std::shared_ptr<Outbox> outbox, platform::async::ChannelSender<bool> ended,
                  std::shared_ptr<boost::asio::cancellation_signal> stop);

}  // namespace internal

/// How a session's race ended.
enum class Ending : std::uint8_t { WorkFinished, ClientLeft, AgentStopping };

/// One session from the upgraded connection to its Close: starts the writer and the reader task,
/// runs `work(sender)` (a callable returning `awaitable<Result>`) against the client leaving and
/// the agent stopping, and tears down. When the client leaves first, the work is cancelled where
/// it stands and not waited for: what it owns (children, uploads) goes as its frame unwinds, while
/// tasks it started and does not own run on. When the agent stops first, the work is cancelled
/// the same way, and the client gets what was queued, then the event `stopped()` makes as the last
/// event and a Close with `kStoppingCode`. (A function rather than an event: g++ 12 misplaces an
/// event with a string kept in the caller's frame across the await.) Returns the work's result, or
/// `abandoned` when it did not finish, once the writer has sent every event still queued and
/// closed; `ending` says which.
template <SessionEvent Event, class Result, class Work>
boost::asio::awaitable<Result> serve(platform::http::WebSocket ws, Work work, Result abandoned,
                                     Event (*stopped)(), Ending* ending = nullptr) {
  using Why = typename internal::Outcome<Result>::Why;
  auto executor = co_await boost::asio::this_coro::executor;
  auto [events, queue] = EventSender<Event>::make(kClientBacklog);
  auto [outcome, race] = platform::async::make_channel<internal::Outcome<Result>>();
  auto [writer_done, writer_ended] = platform::async::make_channel<bool>();
  // The channel takes a send from any thread.
  StopWatch stop_watch(
      [stopping = outcome]() mutable { stopping.send({Why::Stopping, std::nullopt}); });

  // The signals live as long as the tasks they can stop: their completions hold them.
  auto stop_writer = std::make_shared<boost::asio::cancellation_signal>();
  internal::start_writer(executor, ws, queue, std::move(writer_done), stop_writer);
  boost::asio::co_spawn(executor, internal::read_until_gone<Result>(ws, outcome),
                        [](std::exception_ptr) {});

  auto stop_work = std::make_shared<boost::asio::cancellation_signal>();
  boost::asio::co_spawn(
      executor,
      internal::run_work<Event, Result, Work>(std::make_shared<Work>(std::move(work)), events,
                                              std::move(outcome), abandoned),
      boost::asio::bind_cancellation_slot(stop_work->slot(), [stop_work](std::exception_ptr) {}));

  auto first = co_await race.receive();
  std::optional<Result> result;
  const Why why = first ? first->why : Why::ClientLeft;
  if (why == Why::Finished) result = std::move(first->result);
  if (why == Why::ClientLeft) {
    // The client left: nothing more is kept for it, the work is dropped where it stands, and the
    // writer stops waiting for events nobody will read.
    queue->writer_ended();
    stop_work->emit(boost::asio::cancellation_type::terminal);
    stop_writer->emit(boost::asio::cancellation_type::terminal);
  } else if (why == Why::Stopping) {
    // The agent stops: the work is dropped where it stands, and its client told why, after what
    // was already queued for it.
    stop_work->emit(boost::asio::cancellation_type::terminal);
    events.send_last(stopped(), kStoppingCode, std::string(kStopping));
  }
  if (!result) result.emplace(std::move(abandoned));
  if (ending) {
    *ending = why == Why::Finished     ? Ending::WorkFinished
              : why == Why::ClientLeft ? Ending::ClientLeft
                                       : Ending::AgentStopping;
  }
  {
    auto dropped = std::move(events);
  }
  co_await writer_ended.receive();
  // A session's blocks of events, up to its bound, would stay with the allocator after it.
  platform::async::release_freed_memory();
  co_return std::move(*result);
}

}  // namespace trov_remote
