// Routing, extraction, error bodies, request ids, the request log, the body limit,
// "Expect: 100-continue" and WebSocket upgrades, against a real server on an ephemeral port.
#include "platform/http/server.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>
#include <thread>

#include "platform/async/channel.hpp"
#include "platform/http/api.hpp"
#include "platform/http/testing.hpp"
#include "tests/support/raw_client.hpp"

namespace platform::http {
namespace {

using test_support::Connection;
using test_support::request;

struct State {
  std::atomic<int> calls{0};
  std::atomic<bool> holding{false};
  std::atomic<bool> release{false};
  /// Set by a session just before it begins its wait for the client ("read", "discard").
  std::atomic<bool> reading{false};
};

struct EnvPath {
  std::string environment;
  using Value = EnvPath;
  static std::expected<EnvPath, HttpError> extract(Request& request) {
    return EnvPath{request.path_vars.at("environment")};
  }
  static void describe(EndpointDoc& doc) {
    doc.path_fields.push_back("environment");
    doc.parameters.push_back({{"in", "path"}, {"name", "environment"}, {"required", true}});
  }
};

struct NameQuery {
  std::string name;
  using Value = NameQuery;
  static std::expected<NameQuery, HttpError> extract(Request& request) {
    if (request.query.find("name=") != 0)
      return std::unexpected(
          HttpError::bad_request("unable to parse query string: missing field `name`"));
    return NameQuery{request.query.substr(5)};
  }
  static void describe(EndpointDoc&) {}
};

struct TextAnswer {
  using Value = std::string;
  static Response respond(Value&& text) { return Response{200, "text/plain", std::move(text), {}}; }
  static void describe(EndpointDoc&) {}
};

using Rq = RequestContext<State>;
template <class T>
using Result = boost::asio::awaitable<std::expected<T, HttpError>>;

Result<std::string> echo(Rq& rq, EnvPath path, NameQuery query) {
  rq.context->calls++;
  rq.log.info("echoing", {{"name", query.name}});
  co_return path.environment + ":" + query.name;
}

Result<std::string> blob_size(Rq& rq, EnvPath, std::string bytes) {
  rq.context->calls++;
  co_return std::to_string(bytes.size());
}

Result<std::string> fail(Rq& rq, EnvPath) {
  rq.context->calls++;
  co_return std::unexpected(HttpError::internal_error("reading /very/secret"));
}

Result<NoContentAnswer::Value> nothing(Rq&, EnvPath) { co_return NoContentAnswer::Value{}; }

// Long work done inline: holds its thread until the test releases it.
Result<std::string> hold(Rq& rq, EnvPath) {
  rq.context->holding = true;
  rq.context->holding.notify_all();
  rq.context->release.wait(false);
  co_return std::string("released");
}

/// Reads the connection until the client leaves, passing on each message's payload.
boost::asio::awaitable<void> read_into(WebSocket reader,
                                       platform::async::ChannelSender<std::string> out) {
  for (;;) {
    auto message = co_await reader.receive();
    if (!message || !*message) break;
    out.send((*message)->payload);
  }
}

/// The blocks of frames the "batches" session sends: payloads of 1 to 70,000 bytes (one, two and
/// eight bytes of length in their headers), each its own text; a block of one frame, then larger.
std::vector<std::vector<std::string>> batch_frames() {
  std::vector<std::vector<std::string>> blocks;
  std::size_t n = 0;
  for (std::size_t count : {1, 2, 50, 300}) {
    auto& block = blocks.emplace_back();
    for (std::size_t i = 0; i < count; ++i, ++n)
      block.push_back(std::to_string(n) +
                      std::string((n * 977) % 70000, static_cast<char>('a' + n % 26)));
  }
  return blocks;
}

/// The sessions the WebSocket tests run, chosen by the query's name.
boost::asio::awaitable<std::expected<void, HttpError>> run_session(std::string name, WebSocket ws,
                                                                   std::shared_ptr<State> state) {
  if (name == "drop") {
    ws.drop();
    co_return std::unexpected(HttpError::not_found("dropped on purpose"));
  }
  if (name == "echo") {
    auto message = co_await ws.receive();
    if (message && *message) co_await ws.send_text("echo " + (*message)->payload);
  }
  if (name == "duplex") {
    // A copy reads while this one writes: the read is under way when "ready" goes out.
    auto [sender, receiver] = platform::async::make_channel<std::string>();
    auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::co_spawn(executor, read_into(ws, std::move(sender)), boost::asio::detached);
    co_await ws.send_text("ready");
    auto got = co_await receiver.receive();
    std::string answer = "got " + got.value_or("nothing");
    co_await ws.send_text(answer);
    co_await ws.close();
    co_return std::expected<void, HttpError>{};
  }
  if (name == "batches") {
    // Blocks of frames of every header length, sent while a copy reads (and answers pings).
    auto [sender, receiver] = platform::async::make_channel<std::string>();
    auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::co_spawn(executor, read_into(ws, std::move(sender)), boost::asio::detached);
    for (const auto& block : batch_frames()) {
      std::string texts;
      std::vector<std::size_t> ends;
      for (const auto& frame : block) {
        texts += frame;
        ends.push_back(texts.size());
      }
      if (!co_await ws.send_texts(texts, ends)) break;
    }
    co_await ws.close();
    co_return std::expected<void, HttpError>{};
  }
  if (name == "big") {
    co_await ws.send_text(std::string(65536, 'x'));
    co_await ws.close();
    co_return std::expected<void, HttpError>{};
  }
  if (name == "read") {
    auto [sender, receiver] = platform::async::make_channel<std::string>();
    // Nothing runs on the loop between this and the read's wait: the read begins at once.
    state->reading = true;
    co_await read_into(ws, std::move(sender));
    co_return std::expected<void, HttpError>{};
  }
  if (name == "discard") {
    state->reading = true;
    co_await ws.discard_until_gone();
    co_return std::expected<void, HttpError>{};
  }
  if (name == "suspended") {
    // Does not read for longer than the idle time, then greets and reads.
    ws.suspend_idle_timeout();
    auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer timer(executor);
    timer.expires_after(std::chrono::milliseconds(1500));
    co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    co_await ws.send_text("awake");
    auto [sender, receiver] = platform::async::make_channel<std::string>();
    co_await read_into(ws, std::move(sender));
    co_return std::expected<void, HttpError>{};
  }
  co_await ws.close(1011, "not here yet");
  co_return std::expected<void, HttpError>{};
}

Result<Response> session(Rq& rq, EnvPath, NameQuery query, WebSocketUpgrade upgrade) {
  rq.context->calls++;
  std::string name = query.name;
  co_return std::move(upgrade).switching_protocols(
      [name, state = rq.context](WebSocket ws) { return run_session(name, std::move(ws), state); });
}

EndpointInfo info(std::string id, Method method, std::string path) {
  EndpointInfo info;
  info.operation_id = std::move(id);
  info.method = method;
  info.path = std::move(path);
  info.summary = "summary of " + info.operation_id;
  return info;
}

ApiDescription<State> test_api() {
  ApiDescription<State> api;
  auto add = [&](Endpoint<State> endpoint) {
    EXPECT_TRUE(api.register_endpoint(std::move(endpoint)));
  };
  add(typed_endpoint<State, TextAnswer, EnvPath, NameQuery>(
      info("echo", Method::Get, "/environment/{environment}/echo"), echo));
  add(typed_endpoint<State, TextAnswer, EnvPath, RawBody>(
      info("blob", Method::Put, "/environment/{environment}/blob"), blob_size));
  add(typed_endpoint<State, TextAnswer, EnvPath>(
      info("fail", Method::Delete, "/environment/{environment}/fail"), fail));
  add(typed_endpoint<State, NoContentAnswer, EnvPath>(
      info("nothing", Method::Post, "/environment/{environment}/nothing"), nothing));
  add(typed_endpoint<State, TextAnswer, EnvPath>(
      info("hold", Method::Get, "/environment/{environment}/hold"), hold));
  add(typed_endpoint<State, SwitchingProtocolsAnswer, EnvPath, NameQuery, Upgrade>(
      info("session", Method::Get, "/environment/{environment}/session"), session));
  return api;
}

class ServerTest : public ::testing::Test {
 protected:
  explicit ServerTest(std::size_t limit = 64)
      : state_(std::make_shared<State>()), server_(test_api().bind(state_), log_.logger(), limit) {}
  std::uint16_t port() const { return server_.port(); }

  testing::CapturedLog log_;
  std::shared_ptr<State> state_;
  testing::TestServer server_;
};

TEST_F(ServerTest, RoutesByMethodAndPath) {
  struct Case {
    const char* method;
    const char* target;
    unsigned status;
    const char* body;
  };
  for (auto c : std::initializer_list<Case>{
           {"GET", "/environment/dev/echo?name=x", 200, "dev:x"},
           {"GET", "/environment/d%20v/echo?name=y", 200, "d v:y"},
           {"POST", "/environment/dev/echo?name=x", 405, nullptr},
           {"GET", "/environment/dev/echo/more", 404, nullptr},
           {"GET", "/nowhere", 404, nullptr},
           {"DELETE", "/environment/dev/fail", 500, nullptr},
           {"POST", "/environment/dev/nothing", 204, ""},
       }) {
    auto response = request(port(), c.method, c.target);
    ASSERT_TRUE(response) << c.target;
    EXPECT_EQ(response->status, c.status) << c.method << " " << c.target;
    if (c.status == 200 || c.status == 204) {
      EXPECT_EQ(response->body, c.body);
    }
    EXPECT_EQ(response->header("x-request-id").size(), 36u);
  }
}

TEST_F(ServerTest, AConnectionHeldByLongWorkDoesNotHoldUpTheOthers) {
  Connection held(port());  // the first connection: served on the first loop
  // Released however the test ends, or the server could not stop the loop it holds.
  struct Release {
    std::atomic<bool>& release;
    ~Release() {
      release = true;
      release.notify_all();
    }
  } release_at_end{state_->release};
  held.send("GET /environment/dev/hold HTTP/1.1\r\nHost: x\r\n\r\n");
  state_->holding.wait(false);

  auto other = request(port(), "GET", "/environment/dev/echo?name=x");  // on the second loop
  ASSERT_TRUE(other);
  EXPECT_EQ(other->body, "dev:x");
  EXPECT_FALSE(state_->release);  // answered while the first connection's work still ran

  state_->release = true;
  state_->release.notify_all();
  auto released = held.read_response();
  ASSERT_TRUE(released);
  EXPECT_EQ(released->body, "released");
}

TEST_F(ServerTest, ErrorBodiesCarryTheRequestIdAndHideInternalText) {
  auto missing = request(port(), "GET", "/nowhere");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->header("content-type"), "application/json");
  EXPECT_EQ(missing->body, "{\n  \"request_id\": \"" + missing->header("x-request-id") +
                               "\",\n  \"message\": \"Not Found\"\n}");

  auto failed = request(port(), "DELETE", "/environment/dev/fail");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 500u);
  auto body = failed->json();
  EXPECT_EQ(body["request_id"], failed->header("x-request-id"));
  EXPECT_EQ(body["error_code"], "Internal");
  EXPECT_EQ(body["message"], "Internal Server Error");
  EXPECT_EQ(failed->body.find("secret"), std::string::npos);

  // The real text is in the request log only.
  auto completed = log_.wait_for("request completed", 2);
  auto it = std::ranges::find_if(completed, [&](auto& r) { return r["response_code"] == 500; });
  ASSERT_NE(it, completed.end());
  EXPECT_EQ((*it)["error_message_internal"], "reading /very/secret");
  EXPECT_EQ((*it)["error_message_external"], "Internal Server Error");
  EXPECT_EQ((*it)["req_id"], failed->header("x-request-id"));
}

TEST_F(ServerTest, RequestLoggerCarriesTheRequestPairs) {
  auto response = request(port(), "GET", "/environment/dev/echo?name=abc");
  ASSERT_TRUE(response);
  auto echoed = log_.records("echoing");
  ASSERT_EQ(echoed.size(), 1u);
  auto& record = echoed[0];
  EXPECT_EQ(record["uri"], "/environment/dev/echo?name=abc");
  EXPECT_EQ(record["method"], "GET");
  EXPECT_EQ(record["req_id"], response->header("x-request-id"));
  EXPECT_TRUE(record["remote_addr"].get<std::string>().starts_with("127.0.0.1:"));
  EXPECT_EQ(record["name"], "abc");

  auto completed = log_.wait_for("request completed");
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(completed[0]["level"], 30);
  EXPECT_EQ(completed[0]["response_code"], 200);
  EXPECT_TRUE(completed[0]["latency_us"].is_number_unsigned());
  EXPECT_FALSE(completed[0].contains("error_message_internal"));
}

TEST_F(ServerTest, RefusedExtractionAnswers400BeforeTheHandler) {
  auto response = request(port(), "GET", "/environment/dev/echo?other=1");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 400u);
  EXPECT_EQ(response->json()["message"], "unable to parse query string: missing field `name`");
  EXPECT_FALSE(response->json().contains("error_code"));
  EXPECT_EQ(state_->calls, 0);
}

TEST_F(ServerTest, KeepAliveServesSeveralRequestsWithTheirOwnIds) {
  Connection connection(port());
  std::string one = "GET /environment/dev/echo?name=1 HTTP/1.1\r\nHost: t\r\n\r\n";
  connection.send(one + one);
  auto first = connection.read_response();
  auto second = connection.read_response();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->body, "dev:1");
  EXPECT_EQ(second->body, "dev:1");
  EXPECT_NE(first->header("x-request-id"), second->header("x-request-id"));
}

TEST_F(ServerTest, NoContentAnswersKeepTheConnectionUsable) {
  Connection connection(port());
  std::string one =
      "POST /environment/dev/nothing HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n";
  connection.send(one + one);
  auto first = connection.read_response();
  auto second = connection.read_response();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->status, 204u);
  EXPECT_EQ(first->header("content-length"), "");
  EXPECT_EQ(second->status, 204u);
}

TEST_F(ServerTest, SocketsAreCloseOnExec) {
  // With a connection open, every socket of this process (the listener, the accepted connection
  // and the test's own client) is closed on exec, so no child inherits one.
  Connection connection(port());
  connection.send("GET /environment/dev/echo?name=1 HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(connection.read_response());
  int sockets = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(entry.path(), ec);
    if (ec || !target.string().starts_with("socket:")) continue;
    int fd = std::stoi(entry.path().filename().string());
    ++sockets;
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "fd " << fd;
  }
  EXPECT_GE(sockets, 3);
}

TEST_F(ServerTest, MalformedRequestIsRefused) {
  Connection connection(port());
  connection.send("GARBAGE\r\n\r\n");
  auto response = connection.read_response();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 400u);
  EXPECT_EQ(response->header("x-request-id").size(), 36u);
}

// A request whose body length the header does not settle is refused and its connection closed, so
// whatever follows its header never runs as a request of its own.
TEST_F(ServerTest, RequestsWithoutAKnownBodyLengthAreRefusedAndTheConnectionClosed) {
  const std::string smuggled = "DELETE /environment/dev/fail HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    std::string header;
    std::string message;
  };
  const Case cases[] = {
      {"PUT /environment/dev/blob HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n",
       "malformed request: Transfer-Encoding whose final coding is not chunked"},
      {"PUT /environment/dev/blob HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n",
       "malformed request: Transfer-Encoding whose final coding is not chunked"},
      // Beast refuses a coding after chunked itself, with its own words.
      {"PUT /environment/dev/blob HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
       "Transfer-Encoding: identity\r\n\r\n",
       "malformed request: bad Transfer-Encoding"},
      {"PUT /environment/dev/blob HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n"
       "Transfer-Encoding: identity\r\n\r\n",
       "malformed request: Transfer-Encoding whose final coding is not chunked"},
      {"PUT /environment/dev/blob HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: ,\r\n\r\n",
       "malformed request: Transfer-Encoding whose final coding is not chunked"},
      {"PUT /environment/dev/blob HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n"
       "Transfer-Encoding: chunked\r\n\r\n",
       "malformed request: bad Transfer-Encoding"},
      {"PUT /environment/dev/blob HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n"
       "Content-Length: 0\r\n\r\n",
       "malformed request: Content-Length together with Transfer-Encoding"},
      {"PUT /environment/dev/blob HTTP/1.0\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n",
       "malformed request: Transfer-Encoding in an HTTP/1.0 request"},
  };
  for (const auto& c : cases) {
    Connection connection(port());
    connection.send(c.header + smuggled);
    auto response = connection.read_response();
    ASSERT_TRUE(response) << c.message;
    EXPECT_EQ(response->status, 400u) << c.message;
    EXPECT_EQ(response->json()["message"], c.message) << c.header;
    EXPECT_TRUE(connection.at_end()) << c.message;
  }
  EXPECT_EQ(state_->calls, 0);

  // Chunked as the final coding, in any case and beside empty list elements, is read as usual.
  Connection connection(port());
  connection.send(
      "PUT /environment/dev/blob HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: , CHUNKED ,\r\n\r\n"
      "3\r\nabc\r\n0\r\n\r\n");
  auto response = connection.read_response();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200u);
  EXPECT_EQ(response->body, "3");
}

// The body limit of this fixture is 64 bytes.
TEST_F(ServerTest, BodyLimitAndExpectContinue) {
  auto at_limit = request(port(), "PUT", "/environment/dev/blob", std::string(64, 'a'));
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(at_limit->status, 200u);
  EXPECT_EQ(at_limit->body, "64");

  auto over = request(port(), "PUT", "/environment/dev/blob", std::string(65, 'a'));
  ASSERT_TRUE(over);
  EXPECT_EQ(over->status, 400u);
  EXPECT_EQ(over->json()["message"], "request body exceeded maximum size of 64 bytes");
  EXPECT_EQ(state_->calls, 1);

  // A chunked body is held to the same limit while it arrives.
  Connection chunked(port());
  chunked.send(
      "PUT /environment/dev/blob HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
      "40\r\n" +
      std::string(64, 'b') + "\r\n1\r\nb\r\n0\r\n\r\n");
  auto chunked_over = chunked.read_response();
  ASSERT_TRUE(chunked_over);
  EXPECT_EQ(chunked_over->status, 400u);

  // With "Expect: 100-continue" the client waits for the interim answer before sending.
  Connection waiting(port());
  waiting.send(
      "PUT /environment/dev/blob HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n"
      "Expect: 100-continue\r\n\r\n");
  auto interim = waiting.read_response();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100u);
  waiting.send("hello");
  auto final_answer = waiting.read_response();
  ASSERT_TRUE(final_answer);
  EXPECT_EQ(final_answer->status, 200u);
  EXPECT_EQ(final_answer->body, "5");

  // Too large a Content-Length is refused at once, without the interim answer.
  Connection refused(port());
  refused.send(
      "PUT /environment/dev/blob HTTP/1.1\r\nHost: t\r\nContent-Length: 65\r\n"
      "Expect: 100-continue\r\n\r\n");
  auto refusal = refused.read_response();
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->status, 400u);
  EXPECT_EQ(state_->calls, 2);
}

// A request refused before its body was read: the client may be sending the body all the while,
// as clients that do not wait for an answer before sending do. The server takes what it sends,
// so that the client's sending succeeds and it reads the refusal, and ends the connection once the
// client has ended its side. Each row is a kind of refusal with what follows its header: a body of
// 900 KiB sent at once with the header, or only after the client has read the answer.
TEST_F(ServerTest, AClientStillSendingARefusedBodyReadsTheRefusal) {
  const std::string rest(900 * 1024, 'x');
  const std::string chunk = "4000\r\n" + std::string(0x4000, 'c') + "\r\n";
  std::string chunks;
  while (chunks.size() < rest.size()) chunks += chunk;
  // Each request's head is what the server refuses it on; the rest of it follows.
  struct Row {
    std::string name;
    std::string head;
    std::string body;
    std::string message;
  };
  const std::string put = "PUT /environment/dev/blob HTTP/1.1\r\nHost: t\r\n";
  const Row rows[] = {
      {"a declared length over the limit",
       put + "Content-Length: " + std::to_string(rest.size()) + "\r\n\r\n", rest,
       "request body exceeded maximum size of 64 bytes"},
      {"a chunked body over the limit", put + "Transfer-Encoding: chunked\r\n\r\n" + chunk, chunks,
       "request body exceeded maximum size of 64 bytes"},
      {"a body without a known length", put + "Transfer-Encoding: gzip\r\n\r\n", rest,
       "malformed request: Transfer-Encoding whose final coding is not chunked"},
      {"a malformed chunk", put + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", rest,
       "malformed request: bad chunk"},
      {"a malformed header", "PUT /environment/dev/blob HTTP/1.1\r\nHo st: t\r\n\r\n", rest,
       "malformed request: bad field"},
  };
  for (const Row& row : rows) {
    for (const bool at_once : {true, false}) {
      const std::string name = row.name + (at_once ? ", sent at once" : ", sent after the answer");
      Connection connection(port());
      std::optional<test_support::RawResponse> answer;
      if (at_once) {
        EXPECT_EQ(connection.send(row.head + row.body), row.head.size() + row.body.size()) << name;
        answer = connection.read_response();
      } else {
        connection.send(row.head);
        answer = connection.read_response();
        EXPECT_EQ(connection.send(row.body), row.body.size()) << name;
      }
      ASSERT_TRUE(answer) << name;
      EXPECT_EQ(answer->status, 400u) << name;
      EXPECT_EQ(answer->json()["message"], row.message) << name;
      ::shutdown(connection.native_handle(), SHUT_WR);
      EXPECT_TRUE(connection.at_end()) << name;
    }
  }
  EXPECT_EQ(state_->calls, 0);

  // A client that waits for "100 Continue" gets the refusal instead and sends nothing.
  Connection waiting(port());
  waiting.send(
      "PUT /environment/dev/blob HTTP/1.1\r\nHost: t\r\nContent-Length: 65\r\n"
      "Expect: 100-continue\r\n\r\n");
  auto refusal = waiting.read_response();
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->status, 400u);
  ::shutdown(waiting.native_handle(), SHUT_WR);
  EXPECT_TRUE(waiting.at_end());
}

TEST_F(ServerTest, WebSocketUpgradeRunsTheOperationAfter101) {
  Connection connection(port());
  connection.send(test_support::websocket_request("/environment/dev/session?name=plain"));
  auto handshake = connection.read_response();
  ASSERT_TRUE(handshake);
  EXPECT_EQ(handshake->status, 101u);
  EXPECT_EQ(handshake->header("x-request-id").size(), 36u);
  EXPECT_EQ(handshake->header("sec-websocket-accept"), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  // A close frame with code 1011 and the reason.
  auto frame = connection.read_bytes(2);
  ASSERT_EQ(frame.size(), 2u);
  EXPECT_EQ(static_cast<unsigned char>(frame[0]), 0x88);
  auto payload = connection.read_bytes(static_cast<unsigned char>(frame[1]));
  ASSERT_GE(payload.size(), 2u);
  EXPECT_EQ((static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1]),
            1011);
  EXPECT_EQ(payload.substr(2), "not here yet");
}

TEST_F(ServerTest, WebSocketOperationCanDropTheConnectionWithoutAFrame) {
  Connection connection(port());
  connection.send(test_support::websocket_request("/environment/dev/session?name=drop"));
  auto handshake = connection.read_response();
  ASSERT_TRUE(handshake);
  EXPECT_EQ(handshake->status, 101u);
  EXPECT_TRUE(connection.at_end());
  // The returned failure is logged with the request's pairs.
  auto failed = log_.wait_for("websocket operation failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["error"], "dropped on purpose");
  EXPECT_EQ(failed[0]["req_id"], handshake->header("x-request-id"));
}

TEST_F(ServerTest, WebSocketEndpointRefusesBadQueriesAndPlainRequests) {
  Connection bad_query(port());
  bad_query.send(test_support::websocket_request("/environment/dev/session?wrong"));
  auto refused = bad_query.read_response();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400u);
  EXPECT_EQ(refused->header("upgrade"), "");

  auto plain = request(port(), "GET", "/environment/dev/session?name=x");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 400u);
  EXPECT_EQ(state_->calls, 0);
}

TEST_F(ServerTest, WebSocketMessagesFlowBothWays) {
  Connection connection(port());
  connection.send(test_support::websocket_request("/environment/dev/session?name=echo"));
  ASSERT_EQ(connection.read_response()->status, 101u);
  // A masked text frame "hi" (mask 0).
  connection.send(std::string("\x81\x82\0\0\0\0hi", 8));
  auto header = connection.read_bytes(2);
  ASSERT_EQ(header.size(), 2u);
  EXPECT_EQ(static_cast<unsigned char>(header[0]), 0x81);
  EXPECT_EQ(connection.read_bytes(static_cast<unsigned char>(header[1])), "echo hi");
}

/// A connection upgraded to the test session `name`.
std::unique_ptr<Connection> open_session(std::uint16_t port, std::string_view name) {
  auto connection = std::make_unique<Connection>(port);
  connection->send(
      test_support::websocket_request("/environment/dev/session?name=" + std::string(name)));
  auto answer = connection->read_response();
  EXPECT_TRUE(answer && answer->status == 101u);
  return connection;
}

TEST_F(ServerTest, WebSocketReadsAndWritesAtOnceAndClosesWithoutAStatus) {
  auto connection = open_session(port(), "duplex");
  auto ready = connection->read_frame();
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->payload, "ready");
  connection->send(test_support::websocket_frame(0x1, "hello"));
  auto got = connection->read_frame();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->payload, "got hello");
  auto close = connection->read_frame();
  ASSERT_TRUE(close);
  EXPECT_EQ(close->opcode, 0x8);
  EXPECT_EQ(close->payload, "");  // no status code, no reason
  connection->send(test_support::websocket_frame(0x8, ""));
  EXPECT_TRUE(connection->at_end());
}

TEST_F(ServerTest, WebSocketSendsALongMessageAsOneFrame) {
  auto connection = open_session(port(), "big");
  auto frame = connection->read_frame();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->opcode, 0x1);
  EXPECT_TRUE(frame->fin);
  EXPECT_EQ(frame->payload, std::string(65536, 'x'));
}

TEST_F(ServerTest, WebSocketFramesSentTogetherArriveWholeAndInOrderAmongControlFrames) {
  auto connection = open_session(port(), "batches");
  connection->send(test_support::websocket_frame(0x9, "are you there"));
  bool ponged = false;
  for (const auto& block : batch_frames()) {
    for (const auto& expected : block) {
      auto frame = connection->read_frame();
      ASSERT_TRUE(frame);
      if (frame->opcode == 0xA) {
        EXPECT_EQ(frame->payload, "are you there");
        ponged = true;
        frame = connection->read_frame();
        ASSERT_TRUE(frame);
      }
      EXPECT_EQ(frame->opcode, 0x1);
      EXPECT_TRUE(frame->fin);
      ASSERT_EQ(frame->payload, expected);
    }
  }
  auto close = connection->read_frame();
  ASSERT_TRUE(close);
  if (close->opcode == 0xA) {
    ponged = true;
    close = connection->read_frame();
    ASSERT_TRUE(close);
  }
  EXPECT_EQ(close->opcode, 0x8);
  EXPECT_TRUE(ponged);
  connection->send(test_support::websocket_frame(0x8, ""));
  EXPECT_TRUE(connection->at_end());
}

TEST_F(ServerTest, WebSocketClosesOnFramesThatBreakTheProtocol) {
  const auto cases = test_support::protocol_faults();
  for (const auto& c : cases) {
    auto connection = open_session(port(), "read");
    connection->send(c.frame);
    auto close = connection->read_frame();
    ASSERT_TRUE(close) << c.name;
    EXPECT_EQ(close->opcode, 0x8) << c.name;
    EXPECT_EQ(close->close_code(), c.code) << c.name;
  }
}

/// Whether the process comes to hold `count` WebSocket connections within a generous time: a
/// connection is released on its loop once its last task ended, just after the client saw its end.
bool comes_to_hold(std::size_t count) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (WebSocket::held() != count) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST_F(ServerTest, AWebSocketIsReleasedOnceItsSessionEndedWhoeverClosedIt) {
  const std::size_t before = WebSocket::held();
  // The client closes while the session reads ("read" through `receive`, "discard" through
  // `discard_until_gone`), or the session closes after it read ("duplex"), or it ends without a
  // word ("drop").
  for (std::string_view name : {"read", "discard", "duplex", "drop"}) {
    auto connection = open_session(port(), name);
    if (name == "duplex") {
      ASSERT_EQ(connection->read_frame()->payload, "ready") << name;
      connection->send(test_support::websocket_frame(0x1, "x"));
      ASSERT_EQ(connection->read_frame()->payload, "got x") << name;
      ASSERT_EQ(connection->read_frame()->opcode, 0x8) << name;
    }
    if (name == "read" || name == "discard") {
      // The client's Close is answered; the server then waits for the client to hang up.
      connection->send(test_support::websocket_frame(0x8, ""));
      auto answer = connection->read_frame();
      ASSERT_TRUE(answer) << name;
      EXPECT_EQ(answer->opcode, 0x8) << name;
    } else {
      if (name == "duplex") connection->send(test_support::websocket_frame(0x8, ""));
      EXPECT_TRUE(connection->at_end()) << name;
    }
    // The server's end of the closing handshake waits for the client to hang up.
    connection.reset();
    EXPECT_TRUE(comes_to_hold(before)) << name << ": " << WebSocket::held() << " held";
  }
}

TEST(WebSocketRelease, ASessionWaitingForItsClientIsReleasedWhenItsServerStops) {
  // A wait that never ends (its loop stopped under it) must not keep its connection: the
  // connection, its Beast stream and buffers go with the server.
  for (std::string_view name : {"read", "discard"}) {
    testing::CapturedLog log;
    auto state = std::make_shared<State>();
    std::unique_ptr<Connection> connection;
    {
      testing::TestServer server(test_api().bind(state), log.logger());
      connection = open_session(server.port(), name);
      const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (!state->reading && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ASSERT_TRUE(state->reading) << name;
      EXPECT_EQ(WebSocket::held(), 1u) << name;
    }
    EXPECT_EQ(WebSocket::held(), 0u) << name;
  }
}

// Time-outs short enough for a test; each closes only the connection it expires on.
class TimeoutTest : public ::testing::Test {
 protected:
  static Timeouts short_timeouts() {
    Timeouts t;
    // Short, yet long enough that a loaded machine still reads a header sent at once in time.
    t.header = std::chrono::milliseconds(1000);
    t.body = std::chrono::milliseconds(1000);
    t.keep_alive = std::chrono::milliseconds(2000);
    t.expect_continue = std::chrono::milliseconds(1000);
    t.linger = std::chrono::milliseconds(1000);
    t.websocket_idle = std::chrono::milliseconds(1000);
    t.websocket_close = std::chrono::milliseconds(1000);
    return t;
  }
  TimeoutTest()
      : state_(std::make_shared<State>()),
        server_(test_api().bind(state_), log_.logger(), 64, short_timeouts()) {}
  std::uint16_t port() const { return server_.port(); }

  testing::CapturedLog log_;
  std::shared_ptr<State> state_;
  testing::TestServer server_;
};

TEST_F(TimeoutTest, StalledClientsLoseTheirConnectionAndNobodyElseIsHeldUp) {
  const std::string put = "PUT /environment/dev/blob HTTP/1.1\r\nHost: x\r\n";
  struct Case {
    const char* name;
    std::string sent;
  };
  const Case cases[] = {
      {"nothing sent", ""},
      {"half a header", "GET /environment/dev/echo?name=a HTTP/1.1\r\nHo"},
      {"half a body", put + "Content-Length: 10\r\n\r\nabc"},
      {"half a chunked body", put + "Transfer-Encoding: chunked\r\n\r\n5\r\nab"},
      {"a body promised after 100 Continue",
       put + "Content-Length: 10\r\nExpect: 100-continue\r\n\r\n"},
  };
  std::vector<std::unique_ptr<Connection>> stalled;
  for (const auto& c : cases) {
    stalled.push_back(std::make_unique<Connection>(port()));
    stalled.back()->send(c.sent);
  }
  // Others are answered while the stalled connections wait out their time-outs.
  auto answered = request(port(), "GET", "/environment/dev/echo?name=x");
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->status, 200u);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    if (std::string_view(cases[i].name).starts_with("a body promised")) {
      auto go_on = stalled[i]->read_response();
      ASSERT_TRUE(go_on) << cases[i].name;
      EXPECT_EQ(go_on->status, 100u);
    }
    EXPECT_TRUE(stalled[i]->at_end()) << cases[i].name;
  }
  EXPECT_EQ(state_->calls, 1);  // only the echo ran; no handler saw a stalled body
}

// After a refusal the server reads what the client still sends for a bounded time and amount, and
// then closes: neither a client that sends without end nor one that trickles holds the connection
// (the time is one deadline for all the reads, so a silent client is let go at it too). The server
// has closed when a send fails; until then it took what was sent, so a client that floods gets
// the whole amount through before that (with time enough for it: a server that closed at once
// would let no more through than the connection's buffers hold).
TEST_F(TimeoutTest, AfterARefusalTheServerReadsForABoundedTimeAndAmount) {
  const std::string head =
      "PUT /environment/dev/blob HTTP/1.1\r\nHost: t\r\nContent-Length: 1000000000\r\n\r\n";
  const std::string block(1 << 20, 'x');
  // Sends `piece` every `pause` until the connection fails (answers how much went out before) or
  // `most` bytes went out (answers nothing).
  const auto send_until_closed = [](Connection& connection, std::string_view piece,
                                    std::chrono::milliseconds pause,
                                    std::size_t most) -> std::optional<std::size_t> {
    std::size_t sent = 0;
    while (sent < most) {
      const std::size_t took = connection.send(piece);
      sent += took;
      if (took < piece.size()) return sent;
      std::this_thread::sleep_for(pause);
    }
    return std::nullopt;
  };
  {
    // Far more than the server reads after a refusal, sent as fast as it takes it, to a server
    // that lingers long enough for a loaded machine to move the whole amount.
    Timeouts generous = short_timeouts();
    generous.linger = std::chrono::minutes(2);
    testing::TestServer lingering(test_api().bind(state_), log_.logger(), 64, generous);
    Connection flooding(lingering.port());
    flooding.send(head);
    ASSERT_EQ(flooding.read_response()->status, 400u);
    const auto sent =
        send_until_closed(flooding, block, std::chrono::milliseconds(0), 16 * kLingerBytes);
    ASSERT_TRUE(sent.has_value());
    EXPECT_GE(*sent, kLingerBytes);
  }
  {
    // A byte at a time for far longer than the linger time.
    Connection trickling(port());
    trickling.send(head);
    ASSERT_EQ(trickling.read_response()->status, 400u);
    EXPECT_TRUE(send_until_closed(trickling, "x", std::chrono::milliseconds(50), 2400));
  }
  EXPECT_EQ(state_->calls, 0);
}

TEST_F(TimeoutTest, AnIdleKeptAliveConnectionIsClosedAfterItsTimeOut) {
  Connection connection(port());
  connection.send("GET /environment/dev/echo?name=a HTTP/1.1\r\nHost: x\r\n\r\n");
  auto first = connection.read_response();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200u);
  const auto idle_since = std::chrono::steady_clock::now();
  EXPECT_TRUE(connection.at_end());
  // Measured from after the answer arrived, so a little less than the whole time-out.
  EXPECT_GE(std::chrono::steady_clock::now() - idle_since, std::chrono::milliseconds(1500));
}

TEST_F(TimeoutTest, AHandlerMayRunLongerThanEveryTimeOut) {
  Connection connection(port());
  // Released however the test ends, or the server could not stop the loop it holds.
  struct Release {
    std::atomic<bool>& release;
    ~Release() {
      release = true;
      release.notify_all();
    }
  } release_at_end{state_->release};
  connection.send("GET /environment/dev/hold HTTP/1.1\r\nHost: x\r\n\r\n");
  state_->holding.wait(false);
  // Longer than every time-out: the server must not give up on a connection whose handler runs.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  state_->release = true;
  state_->release.notify_all();
  auto answer = connection.read_response();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200u);
  EXPECT_EQ(answer->body, "released");
}

TEST_F(TimeoutTest, AWebSocketClientIsPingedAndCutWhenItStaysSilent) {
  auto connection = open_session(port(), "read");
  auto ping = connection->read_frame();
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->opcode, 0x9);
  // No answer: the connection is cut at the end of the idle time.
  EXPECT_TRUE(connection->at_end());
}

TEST_F(TimeoutTest, AWebSocketClientThatAnswersPingsStays) {
  auto connection = open_session(port(), "read");
  // Three pings span more than twice the idle time.
  for (int i = 0; i < 3; ++i) {
    auto ping = connection->read_frame();
    ASSERT_TRUE(ping);
    ASSERT_EQ(ping->opcode, 0x9);
    connection->send(test_support::websocket_frame(0xA, ping->payload));
  }
}

TEST_F(TimeoutTest, ASuspendedIdleTimeKeepsAClientThatIsNotReadYet) {
  auto connection = open_session(port(), "suspended");
  // The session reads nothing for longer than the idle time, yet the client is still there.
  auto greeting = connection->read_frame();
  ASSERT_TRUE(greeting);
  EXPECT_EQ(greeting->payload, "awake");
  // Once read, the idle time runs again.
  auto ping = connection->read_frame();
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->opcode, 0x9);
}

TEST_F(TimeoutTest, AWebSocketClientThatNeverAnswersCloseIsDropped) {
  auto connection = open_session(port(), "duplex");
  ASSERT_EQ(connection->read_frame()->payload, "ready");
  connection->send(test_support::websocket_frame(0x1, "x"));
  ASSERT_EQ(connection->read_frame()->payload, "got x");
  auto close = connection->read_frame();
  ASSERT_TRUE(close);
  EXPECT_EQ(close->opcode, 0x8);
  // Neither a Close nor anything else: the server gives up after its close time.
  EXPECT_TRUE(connection->at_end());
}

class RealLimitTest : public ServerTest {
 protected:
  RealLimitTest() : ServerTest(134217728) {}
};

TEST_F(RealLimitTest, AcceptsExactly134217728Bytes) {
  auto accepted = request(port(), "PUT", "/environment/dev/blob", std::string(134217728, 'x'));
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->status, 200u);
  EXPECT_EQ(accepted->body, "134217728");

  Connection connection(port());
  connection.send(
      "PUT /environment/dev/blob HTTP/1.1\r\nHost: t\r\nContent-Length: 134217729\r\n\r\n");
  auto refused = connection.read_response();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400u);
  EXPECT_EQ(refused->json()["message"], "request body exceeded maximum size of 134217728 bytes");
}

TEST(ApiDescription, RefusesConflictingEndpoints) {
  ApiDescription<State> api;
  ASSERT_TRUE(api.register_endpoint(typed_endpoint<State, TextAnswer, EnvPath>(
      info("fail", Method::Delete, "/environment/{environment}/fail"), fail)));
  // Same method and path, same operation id, a path field the template lacks, a bad template.
  EXPECT_FALSE(api.register_endpoint(typed_endpoint<State, TextAnswer, EnvPath>(
      info("other", Method::Delete, "/environment/{environment}/fail"), fail)));
  EXPECT_FALSE(api.register_endpoint(typed_endpoint<State, TextAnswer, EnvPath>(
      info("fail", Method::Get, "/environment/{environment}/fail"), fail)));
  EXPECT_FALSE(api.register_endpoint(typed_endpoint<State, TextAnswer, EnvPath>(
      info("no_env", Method::Get, "/environment/{env}/x"), fail)));
  EXPECT_FALSE(api.register_endpoint(typed_endpoint<State, TextAnswer, EnvPath>(
      info("broken", Method::Get, "environment/{environment}"), fail)));
  EXPECT_TRUE(api.register_endpoint(typed_endpoint<State, TextAnswer, EnvPath>(
      info("get_fail", Method::Get, "/environment/{environment}/fail"), fail)));
  EXPECT_EQ(api.endpoints().size(), 2u);

  auto doc = api.openapi("T", "1.0.0");
  EXPECT_EQ(doc["openapi"], "3.0.3");
  EXPECT_EQ(doc["paths"]["/environment/{environment}/fail"]["delete"]["operationId"], "fail");
  EXPECT_EQ(doc["paths"]["/environment/{environment}/fail"]["get"]["operationId"], "get_fail");
}

}  // namespace
}  // namespace platform::http
