// File: trov-remote/channel.hpp
// What every WebSocket session shares: the event channel, the writer task that puts each event on
// the wire as one Text frame, the reader task that notices the client leaving, the race between
// the work and the client, and the teardown that ends a session with a Close frame.
#pragma once

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <exception>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "platform/async/channel.hpp"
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

/// Where a session's work and its tasks put events. Sending never waits; once the writer has
/// ended it fails, and the event is discarded.
template <class Event>
using EventSender = platform::async::ChannelSender<Event>;

/// The compact JSON text of one event. Invalid UTF-8 in its texts is replaced, never a reason to
/// lose the event.
template <SessionEvent Event>
std::string event_text(const Event& event) {
  return event.to_json().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace internal {

/// Takes events in order and sends each as one Text frame until every sender is gone, a send
/// fails or the task is cancelled (the client left), then closes without a status code.
template <SessionEvent Event>
boost::asio::awaitable<void> write_events(platform::http::WebSocket ws,
                                          platform::async::ChannelReceiver<Event> events) {
  {
    // The receiver goes with this block, so that every later send fails at once.
    auto receiver = std::move(events);
    for (;;) {
      auto event = co_await receiver.receive();
      if (!event) break;
      std::string text = event_text(*event);
      auto sent = co_await ws.send_text(std::move(text));
      if (!sent) break;
    }
  }
  // A cancelled writer still says goodbye; a close that fails (the client is gone) is no matter.
  co_await boost::asio::this_coro::reset_cancellation_state();
  co_await boost::asio::this_coro::throw_if_cancelled(false);
  co_await ws.close();
}

/// Reads and discards whatever the client sends; announces its leaving (a Close, a read error,
/// the end of the connection) as an empty outcome.
template <class Result>
boost::asio::awaitable<void> read_until_gone(
    platform::http::WebSocket ws, platform::async::ChannelSender<std::optional<Result>> outcome) {
  for (;;) {
    auto message = co_await ws.receive();
    if (!message || !*message) break;
  }
  outcome.send(std::nullopt);
}

/// Runs the work and announces its result. A work that throws counts as one that did nothing; a
/// cancelled one announces nothing, since nobody waits for it any more.
template <class Event, class Result, class Work>
boost::asio::awaitable<void> run_work(std::shared_ptr<Work> work, EventSender<Event> events,
                                      platform::async::ChannelSender<std::optional<Result>> outcome,
                                      Result abandoned) {
  std::optional<Result> result;
  try {
    result.emplace(co_await (*work)(std::move(events)));
  } catch (...) {
    result.emplace(std::move(abandoned));
  }
  outcome.send(std::move(result));
}

}  // namespace internal

/// How a session's race ended.
enum class Ending : bool { WorkFinished, ClientLeft };

/// One session from the upgraded connection to its Close: starts the writer and the reader task,
/// runs `work(sender)` (a callable returning `awaitable<Result>`) against the client leaving, and
/// tears down. When the client leaves first, the work is cancelled where it stands and not waited
/// for: what it owns (children, uploads) goes as its frame unwinds, while tasks it started and
/// does not own run on. Returns the work's result, or `abandoned` when the client left first, once
/// the writer has sent every event still queued and closed; `ending` says which.
template <SessionEvent Event, class Result, class Work>
boost::asio::awaitable<Result> serve(platform::http::WebSocket ws, Work work, Result abandoned,
                                     Ending* ending = nullptr) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto [events, queue] = platform::async::make_channel<Event>();
  auto [outcome, race] = platform::async::make_channel<std::optional<Result>>();
  auto [writer_done, writer_ended] = platform::async::make_channel<bool>();

  // The signals live as long as the tasks they can stop: their completions hold them.
  auto stop_writer = std::make_shared<boost::asio::cancellation_signal>();
  boost::asio::co_spawn(
      executor, internal::write_events<Event>(ws, std::move(queue)),
      boost::asio::bind_cancellation_slot(stop_writer->slot(),
                                          [stop_writer, done = std::move(writer_done)](
                                              std::exception_ptr) mutable { done.send(true); }));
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
  if (first) result = std::move(*first);
  if (!result) {
    // The client left: the work is dropped where it stands, and the writer stops waiting for
    // events nobody will read.
    stop_work->emit(boost::asio::cancellation_type::terminal);
    stop_writer->emit(boost::asio::cancellation_type::terminal);
    result.emplace(std::move(abandoned));
    if (ending) *ending = Ending::ClientLeft;
  } else if (ending) {
    *ending = Ending::WorkFinished;
  }
  {
    auto dropped = std::move(events);
  }
  co_await writer_ended.receive();
  // A session can have queued hundreds of megabytes of output for a slow client; the allocator
  // would keep all of it after the session.
  platform::async::release_freed_memory();
  co_return std::move(*result);
}

}  // namespace trov_remote
