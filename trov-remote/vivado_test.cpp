// Tests of the Vivado session's messages and error, and of a session served in process by a
// server with short time-outs, against the Vivado stand-in (tests/standins/vivado).
#include "trov-remote/vivado.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "platform/fs/test_tree.hpp"
#include "platform/http/api.hpp"
#include "platform/http/testing.hpp"
#include "trov-lib/testing/env.hpp"
#include "trov-lib/testing/git_server.hpp"
#include "trov-remote/channel.hpp"
#include "trov-remote/session.hpp"

namespace trov_remote::session {
namespace {

using platform::http::HttpError;
using protocol::SessionEvent;
using protocol::SessionRequest;
using test_support::Connection;
using test_support::websocket_frame;
using trov_eda::protocol::ErrorPayload;
using trov_eda::protocol::Response;
using trov_eda::stream::StreamKind;
using trov_lib::testing::ScopedEnv;

// Compares whole strings rather than parsed JSON, so a changed member order fails as well as a
// changed value. The error case also pins that an `ErrorPayload` whose last member is `nullopt`
// writes only `message` and `code`.
TEST(VivadoSessionMessages, EventsAreTaggedFirstInTheirMembersOrder) {
  const std::pair<SessionEvent, std::string> cases[] = {
      {SessionEvent::chunk(StreamKind::CriticalWarning, "CRITICAL WARNING: x\n"),
       R"({"event":"chunk","kind":"critical_warning","data":"CRITICAL WARNING: x\n"})"},
      {SessionEvent::answer(Response::ok(3, "42")),
       R"({"event":"response","id":3,"ok":true,"result":"42"})"},
      {SessionEvent::answer(Response::err(4, ErrorPayload{"boom", "NONE", std::nullopt})),
       R"({"event":"response","id":4,"ok":false,"error":{"message":"boom","code":"NONE"}})"},
      {SessionEvent::note("vivado is ready"), R"({"event":"note","message":"vivado is ready"})"},
      {SessionEvent::fatal("starting vivado: x"),
       R"({"event":"fatal","message":"starting vivado: x"})"},
      // Output that is not UTF-8 still goes out, replaced.
      {SessionEvent::chunk(StreamKind::Stdout, "a\xff"),
       "{\"event\":\"chunk\",\"kind\":\"stdout\",\"data\":\"a\xef\xbf\xbd\"}"},
  };
  for (const auto& [event, text] : cases) EXPECT_EQ(event_text(event), text);
}

TEST(VivadoSessionMessages, RequestsAreReadByTheirOp) {
  // Here `request` comes before `op`, the reverse of the shutdown message below: the members are
  // looked up by name, so their order must not matter.
  auto run =
      SessionRequest::parse(R"({"request":{"id":7,"op":"eval","tcl":"set x 1"},"op":"run"})");
  ASSERT_TRUE(run);
  EXPECT_EQ(run->op, SessionRequest::Op::Run);
  EXPECT_EQ(run->request, (trov_eda::protocol::Request{7, trov_eda::protocol::EvalOp{"set x 1"}}));
  auto shutdown = SessionRequest::parse(R"({"op":"run","request":{"id":0,"op":"shutdown"}})");
  ASSERT_TRUE(shutdown);
  EXPECT_EQ(shutdown->request, (trov_eda::protocol::Request{0, trov_eda::protocol::ShutdownOp{}}));
  auto interrupt = SessionRequest::parse(R"({"op":"interrupt","extra":1})");
  ASSERT_TRUE(interrupt);
  EXPECT_EQ(interrupt->op, SessionRequest::Op::Interrupt);
  // Each entry pairs a message with the expected error text. The text is empty for `{` because
  // that wording comes from the JSON library; for that entry only the refusal is checked.
  const std::pair<std::string, std::string> refused[] = {
      {"{", ""},
      {"null", "invalid type: expected internally tagged enum SessionRequest"},
      {"{}", "missing field `op`"},
      {R"({"op":"fly"})", "unknown variant `fly`, expected `run` or `interrupt`"},
      {R"({"op":"run"})", "missing field `request`"},
      {R"({"op":"run","request":{"id":1,"op":"eval"}})", "missing field `tcl`"},
  };
  for (const auto& [text, message] : refused) {
    auto parsed = SessionRequest::parse(text);
    ASSERT_FALSE(parsed) << text;
    if (!message.empty()) {
      EXPECT_EQ(parsed.error().message(), message) << text;
    }
  }
}

// `causes` joins an error's own message with those of its causes. A spawn error therefore shows
// three parts, while a selection error has no cause and carries its text inside its own message.
TEST(VivadoSessionMessages, ErrorsRenderTheirChains) {
  const SessionError spawn(SessionError::Spawn{trov_eda::BackendError::worker("no vivado")});
  EXPECT_EQ(causes(spawn), "starting vivado: worker process error: no vivado");
  EXPECT_EQ(spawn.debug(), "Spawn(Worker(\"no vivado\"))");
  const SessionError selection(SessionError::Selection{"no such variant"});
  EXPECT_EQ(causes(selection), "resolving what to build: no such variant");
  EXPECT_EQ(selection.debug(), "Selection(\"no such variant\")");
  const SessionError socket(SessionError::Socket{platform::http::WebSocketError("reset")});
  EXPECT_EQ(causes(socket), "talking to the client: reset");
}

// Shared by the test and the session's coroutine through a `shared_ptr`, so it lives as long as
// either needs it. `ended` is 0 while the session runs, then 1 after success or 2 after an error.
struct State {
  std::filesystem::path root;
  std::atomic<int> ended{0};
};

// Accepts whatever the path holds for `{environment}` without reading it, since the sessions here
// always use `State::root`. The name given in `describe` has to match the variable in the
// endpoint's path.
struct EnvPath {
  using Value = EnvPath;
  static std::expected<EnvPath, HttpError> extract(platform::http::Request&) { return EnvPath{}; }
  static void describe(platform::http::EndpointDoc& doc) {
    doc.path_fields.push_back("environment");
  }
};

using Rq = platform::http::RequestContext<State>;

// Takes `state` by value so that the coroutine's own frame keeps it alive while `serve` is
// suspended. A failed session is reported through `ended` only; the HTTP layer gets success either
// way.
boost::asio::awaitable<std::expected<void, HttpError>> run_session(std::shared_ptr<State> state,
                                                                   platform::http::WebSocket ws) {
  auto result = co_await serve(std::move(ws), state->root, protocol::SessionParams{});
  // The value is stored before the waiters are woken, because a woken `wait(0)` reads it again and
  // would go back to sleep on 0.
  state->ended = result ? 1 : 2;
  state->ended.notify_all();
  co_return std::expected<void, HttpError>{};
}

boost::asio::awaitable<std::expected<platform::http::Response, HttpError>> session(
    Rq& rq, EnvPath, platform::http::WebSocketUpgrade upgrade) {
  auto state = rq.context;
  // The lambda is not itself a coroutine: it hands a copy of `state` to `run_session`, so nothing
  // that runs later depends on the lambda's captures still existing.
  co_return std::move(upgrade).switching_protocols(
      [state](platform::http::WebSocket ws) { return run_session(state, std::move(ws)); });
}

platform::http::ApiDescription<State> api() {
  platform::http::ApiDescription<State> api;
  platform::http::EndpointInfo info;
  info.operation_id = "vivado_session";
  info.method = platform::http::Method::Get;
  info.path = "/environment/{environment}/vivado/session";
  info.summary = "a vivado session";
  // `EXPECT_TRUE` and not `ASSERT_TRUE`, because the latter returns without a value and cannot be
  // used in a function that has to return the description.
  EXPECT_TRUE(api.register_endpoint(
      platform::http::typed_endpoint<State, platform::http::SwitchingProtocolsAnswer, EnvPath,
                                     platform::http::Upgrade>(info, session)));
  return api;
}

/// The next Text frame's payload; pings are answered on the way, as a live client does.
std::optional<std::string> next_text(Connection& connection) {
  // Opcode 0x9 is a ping and is answered with a pong, 0xA, carrying the same payload, as the
  // WebSocket protocol requires. 0x1 is text. Any other frame, such as a close (0x8), gives
  // `nullopt`, just as a failed read does.
  for (;;) {
    auto frame = connection.read_frame();
    if (!frame) return std::nullopt;
    if (frame->opcode == 0x9) {
      connection.send(websocket_frame(0xA, frame->payload));
      continue;
    }
    if (frame->opcode != 0x1) return std::nullopt;
    return frame->payload;
  }
}

// Vivado takes three times the idle time to start. The connection is not read meanwhile, so the
// client's answers to pings go unseen; the session must still not cut it.
TEST(VivadoSessionServer, ASlowStartKeepsALiveClient) {
  platform::fs::testing::TempDir dir;
  std::filesystem::create_directories(dir / "root");
  // The environment is set before the server exists, so the session sees it when it starts Vivado.
  // Each `ScopedEnv` has to stay a named local: a temporary would end at once.
  ScopedEnv vivado("TROV_VIVADO", TROV_VIVADO_STANDIN);
  ScopedEnv fault("TROV_STANDIN_FAULT", "slow");
  ScopedEnv delay("TROV_STANDIN_DELAY_MS", "3000");
  ScopedEnv tmp("TMPDIR", dir.path().string());
  platform::http::Timeouts timeouts;
  // With a start delayed by 3000 ms, an idle limit of 1000 ms would run out well before Vivado is
  // ready if the silence were held against the client.
  timeouts.websocket_idle = std::chrono::milliseconds(1000);
  timeouts.websocket_close = std::chrono::milliseconds(1000);
  auto state = std::make_shared<State>();
  state->root = dir / "root";
  platform::http::testing::CapturedLog log;
  platform::http::testing::TestServer server(api().bind(state), log.logger(),
                                             platform::http::default_body_limit, timeouts);
  Connection connection(server.port());
  connection.send(test_support::websocket_request("/environment/dev/vivado/session"));
  auto answer = connection.read_response();
  ASSERT_TRUE(answer && answer->status == 101u);
  EXPECT_EQ(next_text(connection), R"({"event":"note","message":"starting vivado"})");
  // This read spans the slow start; pings that arrive meanwhile are answered inside `next_text`.
  EXPECT_EQ(next_text(connection), R"({"event":"note","message":"vivado is ready"})");
  connection.send(
      websocket_frame(0x1, R"({"op":"run","request":{"id":5,"op":"eval","tcl":"expr {1 + 2}"}})"));
  EXPECT_EQ(next_text(connection), R"({"event":"response","id":5,"ok":true,"result":"3"})");
  connection.send(websocket_frame(0x8, ""));
  EXPECT_EQ(next_text(connection), std::nullopt);  // the agent's Close
  // Blocks only while `ended` is still 0, so it does not matter whether the session finished
  // before or after this line. Without it the check below could run before the coroutine has
  // stored its result.
  state->ended.wait(0);
  EXPECT_EQ(state->ended, 1);
}

// Two sessions that start at once on one workspace's dependency fetch the same repository at the
// same time, without a lock between them: both must end with the dependency in place.
TEST(FetchForSessions, TwoSessionsFetchingOneDependencyAtOnceBothSucceed) {
  ::signal(SIGPIPE, SIG_IGN);
  platform::fs::testing::TempDir dir;
  for (const char* sub : {"served", "home", "tmp", "a", "b"})
    std::filesystem::create_directories(dir / sub);
  // A fresh home directory, together with `GIT_CONFIG_NOSYSTEM`, keeps the machine's own git
  // settings out of the test. `TROV_DEPS_DIR` is one directory for both workspaces, which is where
  // the two fetches meet.
  ScopedEnv home("HOME", (dir / "home").string());
  ScopedEnv cache("TROV_DEPS_DIR", (dir / "cache").string());
  ScopedEnv tmp("TMPDIR", (dir / "tmp").string());
  ScopedEnv system_config("GIT_CONFIG_NOSYSTEM", "1");
  trov_lib::testing::make_repo(dir / "work/lib", dir / "served/lib.git",
                               {{"hdl/lib.vhd", "entity lib is end entity;\n"}});
  trov_lib::testing::GitServer server("daemon", dir / "served", dir / "daemon.log");
  const std::string toml =
      "[workspace]\nname = \"w\"\nversion = \"0\"\n[dependencies]\n"
      "lib = { repo = \"git://127.0.0.1:" +
      std::to_string(server.port()) + "/lib.git\", branch = \"main\" }\n";
  // The stream is a temporary, closed at the end of the statement, so each manifest is completely
  // written before a fetch reads it.
  for (const char* ws : {"a", "b"}) std::ofstream(dir / ws / "trov.toml") << toml;

  std::vector<std::string> notes_a, notes_b;
  boost::asio::io_context loop;
  auto fetch = [&](const char* ws, std::vector<std::string>& notes) {
    std::function<void(std::string)> note = [&notes](std::string text) {
      notes.push_back(std::move(text));
    };
    // Spawning only queues the coroutine; nothing runs until `loop.run()`. Both fetches are
    // therefore pending when the loop starts and can interleave wherever one of them suspends.
    return boost::asio::co_spawn(loop, fetch_dependencies(dir / ws, std::move(note)),
                                 boost::asio::use_future);
  };
  auto a = fetch("a", notes_a);
  auto b = fetch("b", notes_b);
  loop.run();
  // The loop has run out of work here, so both futures are ready; `get` rethrows an exception that
  // escaped its fetch and so fails the test.
  a.get();
  b.get();
  const std::vector<std::string> expected = {
      "fetching missing dependencies",
      "no github credentials on this instance; a private dependency will not be fetchable"};
  EXPECT_EQ(notes_a, expected);
  EXPECT_EQ(notes_b, expected);
  for (const char* ws : {"a", "b"}) {
    std::ifstream lock(dir / ws / "trov.lock");
    std::string text((std::istreambuf_iterator<char>(lock)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("lib"), std::string::npos) << ws << ": " << text;
  }
  // Both are in place now: a third fetch has nothing to do and says nothing.
  std::vector<std::string> notes_c;
  auto c = fetch("a", notes_c);
  // A loop that ran out of work stays stopped, and `run` would return at once. Without the restart
  // the third fetch would not run and `c.get()` would wait forever.
  loop.restart();
  loop.run();
  c.get();
  EXPECT_TRUE(notes_c.empty());
}

}  // namespace
}  // namespace trov_remote::session
