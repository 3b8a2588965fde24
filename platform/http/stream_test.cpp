// Bodies handed to a handler as they arrive: pieces in order, the body limit and malformed chunked
// bodies answered by the framework whatever the handler returns, unread bodies drained so the
// connection goes on, "Expect: 100-continue", and a client that goes away mid-body.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "platform/http/api.hpp"
#include "platform/http/server.hpp"
#include "platform/http/testing.hpp"
#include "tests/support/raw_client.hpp"

namespace platform::http {
namespace {

using test_support::Connection;
using test_support::request;

struct State {
  std::atomic<int> refused{0};
  std::atomic<std::size_t> largest_piece{0};
};

struct TextAnswer {
  using Value = std::string;
  static Response respond(Value&& text) { return Response{200, "text/plain", std::move(text), {}}; }
  static void describe(EndpointDoc&) {}
};

using Rq = RequestContext<State>;
template <class T>
using Result = boost::asio::awaitable<std::expected<T, HttpError>>;

// Echoes the body it read piece by piece; a refusal of the body is returned as it came.
Result<std::string> collect(Rq& rq, BodyStream body) {
  std::string out;
  while (true) {
    auto piece = co_await body.next();
    if (!piece) {
      rq.context->refused++;
      co_return std::unexpected(std::move(piece).error());
    }
    if (piece->empty()) co_return out;
    std::size_t seen = rq.context->largest_piece;
    while (piece->size() > seen &&
           !rq.context->largest_piece.compare_exchange_weak(seen, piece->size())) {
    }
    out.append(reinterpret_cast<const char*>(piece->data()), piece->size());
  }
}

// Answers at once without reading the body, as a handler refusing the request would.
Result<std::string> ignore(Rq&, BodyStream) {
  co_return std::unexpected(HttpError::not_found("not this one"));
}

ApiDescription<State> stream_api() {
  ApiDescription<State> api;
  EndpointInfo collect_info;
  collect_info.operation_id = "collect";
  collect_info.method = Method::Put;
  collect_info.path = "/collect";
  EXPECT_TRUE(api.register_endpoint(
      typed_endpoint<State, TextAnswer, StreamedBody>(collect_info, collect)));
  EndpointInfo ignore_info = collect_info;
  ignore_info.operation_id = "ignore";
  ignore_info.path = "/ignore";
  EXPECT_TRUE(
      api.register_endpoint(typed_endpoint<State, TextAnswer, StreamedBody>(ignore_info, ignore)));
  return api;
}

std::string patterned(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 7919) >> 3);
  return out;
}

std::string chunk(std::string_view data) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return size + std::string(data) + "\r\n";
}

class StreamTest : public ::testing::Test {
 protected:
  explicit StreamTest(std::size_t limit = 1 << 20)
      : state_(std::make_shared<State>()),
        server_(stream_api().bind(state_), log_.logger(), limit) {}
  std::uint16_t port() const { return server_.port(); }

  testing::CapturedLog log_;
  std::shared_ptr<State> state_;
  testing::TestServer server_;
};

TEST_F(StreamTest, PiecesArriveInOrderWhateverTheFraming) {
  // Content-Length, and chunks of awkward sizes sent with pauses between them.
  const std::string body = patterned(1 << 20);
  auto whole = request(port(), "PUT", "/collect", body);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200u);
  EXPECT_TRUE(whole->body == body);
  EXPECT_LE(state_->largest_piece.load(), 256u * 1024);

  Connection chunked(port());
  chunked.send("PUT /collect HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n");
  std::size_t at = 0;
  for (std::size_t size : {1u, 4095u, 70000u, 3u, 300000u}) {
    chunked.send(chunk(std::string_view(body).substr(at, size)));
    at += size;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  chunked.send("0\r\n\r\n");
  auto answer = chunked.read_response();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200u);
  EXPECT_TRUE(answer->body == body.substr(0, at));

  // An empty body is one empty piece.
  auto empty = request(port(), "PUT", "/collect", "");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->status, 200u);
  EXPECT_EQ(empty->body, "");
  EXPECT_EQ(state_->refused, 0);
}

TEST_F(StreamTest, RefusedBodiesAreTheFrameworksAnswer) {
  struct Case {
    const char* name;
    std::string target;
    std::string body;  // after a chunked header
    std::string message_prefix;
  };
  const std::string over(600 * 1024, 'x');
  const Case cases[] = {
      {"over the limit, read", "/collect", chunk(over) + chunk(over) + "0\r\n\r\n",
       "request body exceeded maximum size of 1048576 bytes"},
      {"over the limit, unread", "/ignore", chunk(over) + chunk(over) + "0\r\n\r\n",
       "request body exceeded maximum size of 1048576 bytes"},
      {"malformed, read", "/collect", "5\r\nhello\r\nzz\r\n", "malformed request: "},
      {"malformed, unread", "/ignore", "5\r\nhello\r\nzz\r\n", "malformed request: "},
  };
  for (const Case& c : cases) {
    Connection connection(port());
    connection.send("PUT " + c.target +
                    " HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n");
    connection.send(c.body);
    auto answer = connection.read_response();
    ASSERT_TRUE(answer) << c.name;
    EXPECT_EQ(answer->status, 400u) << c.name;
    EXPECT_TRUE(answer->json()["message"].get<std::string>().starts_with(c.message_prefix))
        << c.name << ": " << answer->body;
    EXPECT_TRUE(connection.at_end()) << c.name;
  }
  // The handler that read saw the refusals; the records carry the framework's texts.
  EXPECT_EQ(state_->refused, 2);
  auto completed = log_.wait_for("request completed", 4);
  ASSERT_EQ(completed.size(), 4u);
  for (const auto& record : completed) EXPECT_EQ(record["response_code"], 400);
}

TEST_F(StreamTest, AnUnreadBodyIsDrainedAndTheConnectionGoesOn) {
  Connection connection(port());
  const std::string body = patterned(700000);
  connection.send("PUT /ignore HTTP/1.1\r\nHost: t\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\n\r\n" + body);
  auto first = connection.read_response();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 404u);
  connection.send("PUT /collect HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello");
  auto second = connection.read_response();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 200u);
  EXPECT_EQ(second->body, "hello");
}

TEST_F(StreamTest, ExpectContinueComesBeforeTheHandlerReads) {
  Connection waiting(port());
  waiting.send(
      "PUT /collect HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  auto interim = waiting.read_response();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100u);
  waiting.send("hello");
  auto answer = waiting.read_response();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200u);
  EXPECT_EQ(answer->body, "hello");

  // A Content-Length over the limit is refused before the handler runs.
  Connection refused(port());
  refused.send(
      "PUT /collect HTTP/1.1\r\nHost: t\r\nContent-Length: 1048577\r\nExpect: "
      "100-continue\r\n\r\n");
  auto refusal = refused.read_response();
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->status, 400u);
  EXPECT_EQ(state_->refused, 0);
}

TEST_F(StreamTest, AClientThatGoesAwayMidBodyEndsOnlyItsOwnRequest) {
  {
    Connection leaving(port());
    leaving.send("PUT /collect HTTP/1.1\r\nHost: t\r\nContent-Length: 100000\r\n\r\n" +
                 patterned(1000));
  }
  // The handler sees the cut-off body as a refusal; the framework records it as a partial
  // message, as it does for a body it reads whole.
  auto cut = log_.wait_for("request completed", 1);
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_EQ(cut[0]["response_code"], 400);
  EXPECT_TRUE(
      cut[0]["error_message_internal"].get<std::string>().starts_with("malformed request: "));
  EXPECT_EQ(state_->refused, 1);
  auto after = request(port(), "PUT", "/collect", "still here");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, "still here");
}

}  // namespace
}  // namespace platform::http
