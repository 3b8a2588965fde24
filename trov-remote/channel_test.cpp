// The shared session plumbing against a real server: events in order as one Text frame each, a
// Close without a status, client frames ignored, and the work dropped when the client leaves.
#include "trov-remote/channel.hpp"

#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/http/api.hpp"
#include "platform/http/testing.hpp"
#include "platform/testing/allocator.hpp"
#include "tests/support/raw_client.hpp"

namespace trov_remote {
namespace {

using platform::http::HttpError;
using test_support::Connection;
using test_support::websocket_frame;

// Offers `to_json` and no `append_json`, so `append_event_text` takes its `dump` branch, whose
// replacing error handler the invalid byte in `count_work` depends on.
struct Line {
  std::string text;
  // `ordered_json` keeps insertion order, so `kind` is written before `text`; the tests compare
  // whole payload strings and would fail on another order.
  nlohmann::ordered_json to_json() const { return {{"kind", "line"}, {"text", text}}; }
};

// Shared by the test's thread and the session's coroutines: the atomics carry results out to the
// test, the channel carries the go-ahead in to `held_work`.
struct State {
  std::atomic<bool> work_dropped{false};
  // -1 lies outside the values of `Ending` (0 to 2), so it can stand for a session that has not
  // ended.
  std::atomic<int> ending{-1};
  std::atomic<int> result{0};
  std::optional<platform::async::ChannelSender<bool>> release;
  std::optional<platform::async::ChannelReceiver<bool>> released;
  State() {
    auto [sender, receiver] = platform::async::make_channel<bool>();
    release.emplace(std::move(sender));
    released.emplace(std::move(receiver));
  }
};

// Takes nothing from the request; it declares the `environment` field that the route's
// `{environment}` segment names.
struct EnvPath {
  using Value = EnvPath;
  static std::expected<EnvPath, HttpError> extract(platform::http::Request&) { return EnvPath{}; }
  static void describe(platform::http::EndpointDoc& doc) {
    doc.path_fields.push_back("environment");
  }
};

struct NameQuery {
  std::string name;
  using Value = NameQuery;
  static std::expected<NameQuery, HttpError> extract(platform::http::Request& request) {
    // Cuts off the five characters of `name=` without decoding the rest: `name=count` gives
    // `count`. The query has to start with that key, as the one built in `open` does.
    return NameQuery{request.query.substr(5)};
  }
  static void describe(platform::http::EndpointDoc&) {}
};

/// Marks the work as dropped when its frame goes.
struct DropMark {
  std::shared_ptr<State> state;
  ~DropMark() {
    // The flag is set before the notification, because a thread woken from `wait(false)` looks at
    // the value again and would go back to sleep on false.
    state->work_dropped = true;
    state->work_dropped.notify_all();
  }
};

// Returns as soon as its events are queued, so the frames reach the client because `serve` waits
// for the writer before it ends. The third event's JSON is 65536 + 25 = 65561 bytes, past the
// 65535 that a frame's 16-bit length can express, so the 64-bit form is exercised too.
boost::asio::awaitable<int> count_work(EventSender<Line> events) {
  events.send(Line{"one"});
  events.send(Line{std::string("bad \xff byte")});
  events.send(Line{std::string(65536, 'y')});
  co_return 3;
}

boost::asio::awaitable<int> hang_work(std::shared_ptr<State> state, EventSender<Line> events) {
  // Built before the event is sent: a client that has read "hanging" knows the mark is already in
  // the frame and that dropping the work will set the flag.
  DropMark mark{state};
  events.send(Line{"hanging"});
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  // Far longer than a test runs, so the wait ends by cancellation and the 1 below stays
  // distinguishable from the abandoned result, -1.
  timer.expires_after(std::chrono::hours(1));
  co_await timer.async_wait(boost::asio::use_awaitable);
  co_return 1;
}

boost::asio::awaitable<int> held_work(std::shared_ptr<State> state, EventSender<Line> events) {
  events.send(Line{"held"});
  // Moves the receiver out of the shared state, so one `State` serves a single held session.
  auto released = std::move(*state->released);
  co_await released.receive();
  events.send(Line{"released"});
  co_return 2;
}

// Runs one session on the upgraded connection, with the work picked by `name`; a name other than
// `count` or `hang` gets the held work. The -1 passed to `serve` is the result reported when the
// work does not finish.
boost::asio::awaitable<std::expected<void, HttpError>> run(std::shared_ptr<State> state,
                                                           std::string name,
                                                           platform::http::WebSocket ws) {
  Ending ending{};
  int result = 0;
  // Captures nothing, so it converts to the plain function pointer `serve` takes.
  Line (*stopped)() = [] { return Line{"stopping"}; };
  if (name == "count") {
    result = co_await serve<Line>(
        ws, [](EventSender<Line> e) { return count_work(std::move(e)); }, -1, stopped, &ending);
  } else if (name == "hang") {
    // Named before the co_await: g++ 12 destroys a capturing lambda written in a co_await's
    // operand twice, which releases the state once too often.
    auto work = [state](EventSender<Line> e) { return hang_work(state, std::move(e)); };
    result = co_await serve<Line>(ws, std::move(work), -1, stopped, &ending);
  } else {
    auto work = [state](EventSender<Line> e) { return held_work(state, std::move(e)); };
    result = co_await serve<Line>(ws, std::move(work), -1, stopped, &ending);
  }
  // Stored before `ending`, which is what the test waits on: once `wait_for_ending` returns, the
  // result is there to read. Swapped, a test could still see the initial 0.
  state->result = result;
  state->ending = static_cast<int>(ending);
  state->ending.notify_all();
  co_return std::expected<void, HttpError>{};
}

using Rq = platform::http::RequestContext<State>;

boost::asio::awaitable<std::expected<platform::http::Response, HttpError>> session(
    Rq& rq, EnvPath, NameQuery query, platform::http::WebSocketUpgrade upgrade) {
  // The state and the name are copied into the callback, so it relies on neither the request nor
  // this coroutine's frame when the session starts.
  auto state = rq.context;
  std::string name = query.name;
  co_return std::move(upgrade).switching_protocols(
      [state, name](platform::http::WebSocket ws) { return run(state, name, std::move(ws)); });
}

class SessionChannelTest : public ::testing::Test {
 protected:
  SessionChannelTest()
      : state_(std::make_shared<State>()), server_(api().bind(state_), log_.logger()) {}

  static platform::http::ApiDescription<State> api() {
    platform::http::ApiDescription<State> api;
    platform::http::EndpointInfo info;
    info.operation_id = "session";
    info.method = platform::http::Method::Get;
    info.path = "/environment/{environment}/session";
    info.summary = "a test session";
    EXPECT_TRUE(api.register_endpoint(
        platform::http::typed_endpoint<State, platform::http::SwitchingProtocolsAnswer, EnvPath,
                                       NameQuery, platform::http::Upgrade>(info, session)));
    return api;
  }

  std::unique_ptr<Connection> open(std::string_view name) {
    auto connection = std::make_unique<Connection>(server_.port());
    connection->send(
        test_support::websocket_request("/environment/dev/session?name=" + std::string(name)));
    auto answer = connection->read_response();
    // An `EXPECT` because the function returns a value, and gtest's `ASSERT` macros need a void
    // one; a refused upgrade is recorded and the test goes on.
    EXPECT_TRUE(answer && answer->status == 101u);
    return connection;
  }

  int wait_for_ending() {
    // Blocks while the value is still -1 and returns at once if the session has already ended.
    // There is no timeout.
    state_->ending.wait(-1);
    return state_->ending;
  }

  // Declaration order matters: the server is built from the log and the state, and being last it
  // is destroyed first, while both still exist.
  platform::http::testing::CapturedLog log_;
  std::shared_ptr<State> state_;
  platform::http::testing::TestServer server_;
};

TEST_F(SessionChannelTest, EveryEventInOrderAsOneTextFrameThenACloseWithoutStatus) {
  auto connection = open("count");
  const std::string expected[] = {
      R"({"kind":"line","text":"one"})",
      // Invalid UTF-8 is replaced, and the event still goes out.
      "{\"kind\":\"line\",\"text\":\"bad \xef\xbf\xbd byte\"}",
      R"({"kind":"line","text":")" + std::string(65536, 'y') + "\"}",
  };
  for (const auto& text : expected) {
    auto frame = connection->read_frame();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->opcode, 0x1);
    EXPECT_TRUE(frame->fin);
    EXPECT_EQ(frame->payload, text);
  }
  auto close = connection->read_frame();
  ASSERT_TRUE(close);
  EXPECT_EQ(close->opcode, 0x8);
  // A status code would occupy the first two bytes of the payload, so an empty one means none was
  // sent.
  EXPECT_EQ(close->payload, "");
  connection->send(websocket_frame(0x8, ""));
  EXPECT_TRUE(connection->at_end());
  // The close handshake ends when the client closes its side, as clients do once the agent has.
  connection.reset();
  EXPECT_EQ(wait_for_ending(), static_cast<int>(Ending::WorkFinished));
  EXPECT_EQ(state_->result, 3);
}

TEST_F(SessionChannelTest, WhatTheClientSendsChangesNothing) {
  auto connection = open("held");
  ASSERT_EQ(connection->read_frame()->payload, R"({"kind":"line","text":"held"})");
  connection->send(websocket_frame(0x1, "run"));
  connection->send(websocket_frame(0x2, "\x01\x02"));
  // Opcode 0x9 is a ping, answered with a pong (0xA). Sent after the text and binary frames, it
  // shows by its answer that the session read past both and still lives.
  connection->send(websocket_frame(0x9, "p"));
  auto pong = connection->read_frame();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->opcode, 0xA);
  // Released after the pong has been read, so the next frame can be compared with "released"
  // without the two answers racing.
  state_->release->send(true);
  ASSERT_EQ(connection->read_frame()->payload, R"({"kind":"line","text":"released"})");
  EXPECT_EQ(connection->read_frame()->opcode, 0x8);
  connection->send(websocket_frame(0x8, ""));
  connection.reset();
  EXPECT_EQ(wait_for_ending(), static_cast<int>(Ending::WorkFinished));
  EXPECT_EQ(state_->result, 2);
}

TEST_F(SessionChannelTest, AClientThatLeavesDropsTheWorkAtOnce) {
  auto connection = open("hang");
  ASSERT_EQ(connection->read_frame()->payload, R"({"kind":"line","text":"hanging"})");
  connection->send(websocket_frame(0x8, ""));
  // The agent answers the Close and ends the connection.
  auto close = connection->read_frame();
  ASSERT_TRUE(close);
  EXPECT_EQ(close->opcode, 0x8);
  EXPECT_TRUE(connection->at_end());
  connection.reset();
  // Returns once the work's frame has unwound, long before its one-hour timer could fire.
  state_->work_dropped.wait(false);
  EXPECT_EQ(wait_for_ending(), static_cast<int>(Ending::ClientLeft));
  EXPECT_EQ(state_->result, -1);
}

// Without a Close frame, `read_until_gone` learns of the leaving from the connection's end, and
// the outcome is the same `ClientLeft`.
TEST_F(SessionChannelTest, AClientThatVanishesDropsTheWorkToo) {
  auto connection = open("hang");
  ASSERT_EQ(connection->read_frame()->payload, R"({"kind":"line","text":"hanging"})");
  connection.reset();  // no Close: the connection just ends
  state_->work_dropped.wait(false);
  EXPECT_EQ(wait_for_ending(), static_cast<int>(Ending::ClientLeft));
}

#ifndef TROV_SANITIZER_ALLOCATOR
TEST(SessionQueue, CountsAgainstItsBoundAllTheMemoryItsEventsHold) {
  // Events of every size, short ones by the thousand as a flood sends them, queued with nobody
  // writing: what the queue counts against the session's bound is what the allocator gave it,
  // but for the allocator's own rounding (up to a page for each of a block's two buffers, of
  // 256 KiB and more: 1/32 at most) and the queue's few nodes.
  auto [events, outbox] = EventSender<Line>::make(std::size_t{1} << 30);
  // Adds the bytes in mapped regions to those in the arenas, since glibc may map large buffers
  // such as a block's texts directly, outside the first figure.
  auto in_use = [] {
    const auto info = mallinfo2();
    return info.uordblks + info.hblkhd;
  };
  const auto before = in_use();
  // Each size sends about 4 MiB of text: 419431 events of 10 bytes, but 60 of 70000. Four of the
  // latter fill a block (4 × 70025 = 280100 bytes, over 256 KiB), so returning to 40 makes the
  // `ends` array outgrow the room reserved from so few events, and that growth must be counted as
  // well.
  for (std::size_t size : {10, 60, 300, 5000, 70000, 40}) {
    for (std::size_t sent = 0; sent < (std::size_t{4} << 20); sent += size)
      events.send(Line{std::string(size, 'x')});
  }
  const auto grown = in_use() - before;
  const auto counted = outbox->backlog()->queued();
  // Guards against counting too little: with 32 MiB counted, the heap may have grown by 1 MiB and
  // 64 KiB more.
  EXPECT_LE(grown, counted + counted / 32 + 64 * 1024)
      << "held " << grown << ", counted " << counted;
  // Guards against counting too much, which would make producers wait before the bound is really
  // reached.
  EXPECT_GE(grown + 64 * 1024, counted) << "held " << grown << ", counted " << counted;
}
#endif

TEST(Causes, RendersTheChainOutermostFirst) {
  struct Error : platform::SimpleError {
    using SimpleError::SimpleError;
  };
  EXPECT_EQ(causes(Error("alone")), "alone");
  // Each nested error is the cause of the one around it, so the text runs from the outside in; a
  // lone error, as above, gets no separator.
  EXPECT_EQ(causes(Error("outer", Error("middle", Error("inner")))), "outer: middle: inner");
}

}  // namespace
}  // namespace trov_remote
