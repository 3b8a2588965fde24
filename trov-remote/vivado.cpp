// File: trov-remote/vivado.cpp
// The Vivado session: start-up (dependencies, selection, handler, raw log, Vivado), then one loop
// that reads the client and relays each request through the backend, with interrupts while a
// request runs, and the teardown that shuts Vivado down or kills it.
#include "trov-remote/vivado.hpp"

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <deque>
#include <memory>
#include <random>

#include "platform/async/blocking.hpp"
#include "platform/async/channel.hpp"
#include "platform/async/memory.hpp"
#include "platform/text/rust_debug.hpp"
#include "platform/text/unicode.hpp"
#include "trov-remote/channel.hpp"
#include "trov-remote/session.hpp"
#include "trov-vivado/handlers.hpp"
#include "trov-vivado/raw_log.hpp"
#include "trov-vivado/selection.hpp"
#include "trov-vivado/worker.hpp"

namespace trov_remote::session {

namespace asio = boost::asio;
using protocol::SessionEvent;
using protocol::SessionRequest;
using trov_eda::BackendError;
using trov_eda::protocol::Request;
using trov_eda::protocol::Response;
using trov_vivado::worker::VivadoBackend;

SessionError::SessionError(Variant value) : value_(std::move(value)) {
  if (auto* spawn = std::get_if<Spawn>(&value_)) cause_.emplace(spawn->error);
  if (auto* socket = std::get_if<Socket>(&value_)) cause_.emplace(socket->error);
}

std::string SessionError::message() const {
  if (std::holds_alternative<Spawn>(value_)) return "starting vivado";
  if (auto* selection = std::get_if<Selection>(&value_))
    return "resolving what to build: " + selection->text;
  return "talking to the client";
}

const platform::Cause* SessionError::cause() const { return cause_ ? &*cause_ : nullptr; }

std::string SessionError::debug() const {
  if (auto* spawn = std::get_if<Spawn>(&value_)) return "Spawn(" + spawn->error.debug() + ")";
  if (auto* selection = std::get_if<Selection>(&value_))
    return "Selection(" + platform::text::debug_quote(selection->text) + ")";
  return "Socket(" + platform::text::debug_quote(std::get<Socket>(value_).error.message()) + ")";
}

namespace {

/// The largest message a client is sent: the agent refuses longer ones itself, and clients
/// commonly do too.
constexpr std::size_t kClientFrameLimit = std::size_t{16} << 20;

/// The client's event for `response`: the response itself, or, when its message would exceed one
/// frame, an error that gives its size and the limit (the session goes on).
SessionEvent answer_within_a_frame(Response response) {
  SessionEvent event = SessionEvent::answer(std::move(response));
  const std::size_t size = event_text(event).size();
  if (size <= kClientFrameLimit) return event;
  const std::uint64_t id = event.response->id;
  return SessionEvent::answer(Response::err(
      id,
      trov_eda::protocol::ErrorPayload{
          "the response is " + std::to_string(size) + " bytes, more than the limit of 16 MiB (" +
              std::to_string(kClientFrameLimit) + " bytes) for one message to the client",
          std::string("TROV_RESPONSE_TOO_LARGE"), std::nullopt}));
}

using ReadResult =
    std::expected<std::optional<platform::http::WebSocketMessage>, platform::http::WebSocketError>;

/// What wakes the request loop: a frame (or the client's leaving) read off the connection, or the
/// backend's answer to the running request.
struct FrameRead {
  ReadResult got;
};
struct Answered {
  std::expected<Response, BackendError> answer;
};
/// Vivado exited, as told.
struct Died {
  std::string how;
};
/// The agent stops.
struct Stopping {};
using Wake = std::variant<FrameRead, Answered, Died, Stopping>;

/// Reads one message and hands it to the loop. At most one of these is under way at a time.
asio::awaitable<void> read_one(platform::http::WebSocket ws,
                               platform::async::ChannelSender<Wake> wake) {
  auto got = co_await ws.receive();
  wake.send(FrameRead{std::move(got)});
}

/// Runs one request through the backend and hands its answer to the loop. It holds the backend, so
/// a session that abandons the request can let go of it at once: cancelled, this ends where it
/// stands and the backend (and Vivado with it) goes with the last holder.
asio::awaitable<void> run_request(std::shared_ptr<VivadoBackend> backend, Request request,
                                  platform::async::ChannelSender<Wake> wake) {
  auto answer = co_await backend->send(std::move(request));
  wake.send(Answered{std::move(answer)});
}

/// Watches for Vivado's exit, whether a request runs or not, and tells the loop. It holds the
/// backend while it waits: cancel it before letting the backend go.
asio::awaitable<void> watch_exit(std::shared_ptr<VivadoBackend> backend,
                                 platform::async::ChannelSender<Wake> wake) {
  std::string how = co_await backend->exited();
  backend.reset();
  wake.send(Died{std::move(how)});
}

/// What a started session holds.
struct Started {
  std::shared_ptr<VivadoBackend> backend;
};

/// Brings in dependencies, chooses what to build and starts Vivado, telling the client each step.
asio::awaitable<std::expected<Started, SessionError>> start(
    std::filesystem::path root, protocol::SessionParams params,
    std::function<void(std::string_view)> warn, EventSender<SessionEvent> events) {
  // Callbacks holding a sender are named before their co_await: g++ 12 loses temporaries built in
  // a co_await's operand, and a lost sender would keep the session open.
  std::function<void(std::string)> note = [events](std::string text) mutable {
    events.send(SessionEvent::note(std::move(text)));
  };
  std::function<void(std::string)> fetch_note = note;
  co_await fetch_dependencies(root, std::move(fetch_note));

  // The selection reads trov.toml and may prepare the on-disk project: work for the pool.
  const std::optional<std::string_view> part =
      params.part ? std::optional<std::string_view>(*params.part) : std::nullopt;
  const std::optional<std::string_view> variant =
      params.variant ? std::optional<std::string_view>(*params.variant) : std::nullopt;
  auto selection = co_await platform::async::run_blocking([&root, &part, &variant] {
    return trov_vivado::selection::resolve_workspace_selection(root, part, variant);
  });
  if (!selection)
    co_return std::unexpected(SessionError(SessionError::Selection{selection.error()}));
  for (const auto& text : selection->notes) note(text);

  auto critical_warnings = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto preloaded = std::make_shared<trov_vivado::handlers::SharedPreloaded>();
  auto report = std::make_shared<trov_vivado::handlers::ReportSink>(note);
  auto handler = trov_vivado::handlers::make_handler_reporting(root, selection->variant, preloaded,
                                                               critical_warnings, report);

  auto raw_log = co_await platform::async::run_blocking(
      [&root] { return trov_vivado::raw_log::raw_log_path_for_workspace(root); });
  if (!raw_log) note("raw vivado log unavailable: " + platform::report(raw_log.error()));

  note("starting vivado");
  trov_vivado::worker::VivadoConfig config;
  if (raw_log) config.raw_log = *raw_log;
  config.auto_project = selection->auto_project;
  config.rpc_handler = handler;
  config.verbose = params.verbose;
  config.info_with_stack = params.info_with_stack;
  config.warn = std::move(warn);
  auto spawned = co_await VivadoBackend::spawn(std::move(config));
  if (!spawned) co_return std::unexpected(SessionError(SessionError::Spawn{spawned.error()}));
  std::shared_ptr<VivadoBackend> backend(std::move(*spawned));
  note("vivado is ready");

  // The counter rises before the chunk goes out, so that a client that sees the chunk and then
  // asks for the count sees it counted.
  backend->set_stdout_sink(
      trov_eda::Sink([events, critical_warnings](trov_eda::stream::StreamKind kind,
                                                 std::string_view data) mutable {
        if (kind == trov_eda::stream::StreamKind::CriticalWarning) critical_warnings->fetch_add(1);
        events.send(SessionEvent::chunk(kind, std::string(data)));
      }));
  // Vivado's output goes on only while the client takes it.
  backend->set_sink_backlog(events.backlog());
  co_return Started{backend};
}

/// The request loop over one started backend. It reads the connection itself, one message at a
/// time, and races each read against the running request's answer.
class Relay {
 public:
  Relay(asio::any_io_executor executor, platform::http::WebSocket ws, Started started,
        EventSender<SessionEvent> events)
      : executor_(std::move(executor)),
        ws_(std::move(ws)),
        backend_(std::move(started.backend)),
        events_(std::move(events)),
        random_(std::random_device{}()) {
    auto [sender, receiver] = platform::async::make_channel<Wake>();
    wake_sender_.emplace(std::move(sender));
    wake_.emplace(std::move(receiver));
    asio::co_spawn(executor_, watch_exit(backend_, *wake_sender_),
                   asio::bind_cancellation_slot(stop_watch_->slot(),
                                                [stop = stop_watch_](std::exception_ptr) {}));
    // The channel takes a send from any thread.
    stop_.emplace([stopping = *wake_sender_]() mutable { stopping.send(Stopping{}); });
  }

  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;
  ~Relay() { stop_watch_->emit(asio::cancellation_type::terminal); }

  /// How the loop ended.
  enum class End : std::uint8_t { Ended, ClientLeft, AgentStopping };

  /// Runs until the client leaves, a shutdown is answered, the backend fails, Vivado exits or the
  /// agent stops. Vivado is shut down, or killed when the client left while a request ran or the
  /// agent stops.
  asio::awaitable<End> run() {
    for (;;) {
      auto request = co_await next_request();
      if (stopping_) {
        stop();
        co_return End::AgentStopping;
      }
      if (!request) break;
      const bool shutdown = std::holds_alternative<trov_eda::protocol::ShutdownOp>(request->op);
      const Outcome outcome = co_await running(*request);
      if (outcome == Outcome::ClientLeft) {
        abandon();
        co_return End::ClientLeft;
      }
      if (outcome == Outcome::Stopping) {
        stop();
        co_return End::AgentStopping;
      }
      if (outcome == Outcome::Failed || shutdown) break;
    }
    stop_watch_->emit(asio::cancellation_type::terminal);
    // Shutting down: a shutdown request, a bounded wait for Vivado to end, then a kill. Its
    // outcome changes nothing for the client, and what Vivado prints meanwhile answers no
    // request: the last event stays the answer or the `fatal` that ended the session.
    backend_->set_stdout_sink(std::nullopt);
    backend_->set_sink_backlog(nullptr);
    (void)co_await backend_->shutdown();
    backend_.reset();
    co_return End::Ended;
  }

 private:
  enum class Outcome : std::uint8_t { Answered, Failed, ClientLeft, Stopping };

  /// The next item that woke the loop. When a frame and the answer are both there, which goes
  /// first is drawn afresh each time; frames keep their order among themselves.
  asio::awaitable<Wake> next() {
    for (;;) {
      if (stopping_) co_return Stopping{};
      if (died_ && !running_) co_return Died{*died_};
      const bool frame_ready = !frames_.empty();
      const bool answer_ready = answer_.has_value();
      if (frame_ready && answer_ready) {
        if (std::bernoulli_distribution(0.5)(random_)) co_return take_answer();
        co_return take_frame();
      }
      if (answer_ready) co_return take_answer();
      if (frame_ready) co_return take_frame();
      if (!reading_ && !client_gone_) {
        reading_ = true;
        asio::co_spawn(executor_, read_one(ws_, *wake_sender_), asio::detached);
      }
      auto woke = co_await wake_->receive();
      // The loop holds a sender itself, so the channel never runs dry while it waits.
      if (!woke) continue;
      stash(std::move(*woke));
      while (auto more = wake_->try_receive()) stash(std::move(*more));
    }
  }

  void stash(Wake woke) {
    // Vivado's exit is kept until the loop is idle, where it ends the session; a running request
    // learns of it from the backend. The agent's stop is kept until the loop looks.
    if (auto* died = std::get_if<Died>(&woke)) {
      if (!died_) died_ = std::move(died->how);
      return;
    }
    if (std::holds_alternative<Stopping>(woke)) {
      stopping_ = true;
      return;
    }
    if (auto* frame = std::get_if<FrameRead>(&woke)) {
      reading_ = false;
      if (!frame->got || !*frame->got) client_gone_ = true;
      frames_.push_back(std::move(*frame));
      return;
    }
    answer_ = std::move(std::get<Answered>(woke));
  }

  Wake take_answer() {
    Wake out = std::move(*answer_);
    answer_.reset();
    return out;
  }
  Wake take_frame() {
    Wake out = std::move(frames_.front());
    frames_.pop_front();
    return out;
  }

  /// The text of a message, or nothing when it is binary and not UTF-8.
  static std::optional<std::string> message_text(platform::http::WebSocketMessage message) {
    if (message.binary && !platform::text::is_valid_utf8(message.payload)) return std::nullopt;
    return std::move(message.payload);
  }

  /// Idle: reads until a readable `run` arrives (its request) or the client leaves (nothing).
  /// Interrupts and unreadable messages are dropped.
  asio::awaitable<std::optional<Request>> next_request() {
    for (;;) {
      Wake woke = co_await next();
      if (std::holds_alternative<Stopping>(woke)) co_return std::nullopt;
      if (auto* died = std::get_if<Died>(&woke)) {
        // Nothing else would tell the client until its next request.
        events_.send(SessionEvent::fatal("vivado exited while the session was idle: " + died->how));
        co_return std::nullopt;
      }
      auto& frame = std::get<FrameRead>(woke);
      if (!frame.got || !*frame.got) co_return std::nullopt;
      auto text = message_text(std::move(**frame.got));
      if (!text) continue;
      auto request = SessionRequest::parse(*text);
      if (!request || request->op == SessionRequest::Op::Interrupt) continue;
      co_return std::move(request->request);
    }
  }

  /// Running: the request goes to the backend; meanwhile interrupts are passed on to Vivado's
  /// process group and every other message is dropped.
  asio::awaitable<Outcome> running(const Request& request) {
    running_ = true;
    const Outcome outcome = co_await running_one(request);
    running_ = false;
    co_return outcome;
  }

  asio::awaitable<Outcome> running_one(const Request& request) {
    stop_request_ = std::make_shared<asio::cancellation_signal>();
    asio::co_spawn(executor_, run_request(backend_, request, *wake_sender_),
                   asio::bind_cancellation_slot(stop_request_->slot(),
                                                [stop = stop_request_](std::exception_ptr) {}));
    for (;;) {
      Wake woke = co_await next();
      if (std::holds_alternative<Stopping>(woke)) co_return Outcome::Stopping;
      if (auto* answered = std::get_if<Answered>(&woke)) {
        stop_request_.reset();
        if (!answered->answer) {
          events_.send(SessionEvent::fatal("the vivado worker failed: " +
                                           answered->answer.error().message()));
          co_return Outcome::Failed;
        }
        events_.send(answer_within_a_frame(std::move(*answered->answer)));
        co_return Outcome::Answered;
      }
      auto& frame = std::get<FrameRead>(woke);
      if (!frame.got || !*frame.got) co_return Outcome::ClientLeft;
      if ((*frame.got)->binary) continue;
      auto parsed = SessionRequest::parse((*frame.got)->payload);
      if (!parsed || parsed->op != SessionRequest::Op::Interrupt) continue;
      backend_->interrupt();
    }
  }

  /// The agent stops: the client is told so as the session's last event, then closed with the
  /// stop's code; the running request, if any, is dropped and Vivado killed with the backend.
  void stop() {
    events_.send_last(SessionEvent::fatal(std::string(kStopping)), kStoppingCode,
                      std::string(kStopping));
    abandon();
  }

  /// The client left while a request ran: the request is cancelled where it stands and the
  /// backend let go without a shutdown request, which kills Vivado once the request has unwound.
  void abandon() {
    if (stop_request_) stop_request_->emit(asio::cancellation_type::terminal);
    stop_request_.reset();
    stop_watch_->emit(asio::cancellation_type::terminal);
    backend_.reset();
  }

  asio::any_io_executor executor_;
  platform::http::WebSocket ws_;
  std::shared_ptr<VivadoBackend> backend_;
  EventSender<SessionEvent> events_;
  std::optional<platform::async::ChannelSender<Wake>> wake_sender_;
  std::optional<platform::async::ChannelReceiver<Wake>> wake_;
  std::deque<FrameRead> frames_;
  std::optional<Answered> answer_;
  bool reading_ = false;
  bool client_gone_ = false;
  bool running_ = false;
  bool stopping_ = false;
  std::optional<std::string> died_;
  std::shared_ptr<asio::cancellation_signal> stop_request_;
  /// Ends the watch for Vivado's exit.
  std::shared_ptr<asio::cancellation_signal> stop_watch_ =
      std::make_shared<asio::cancellation_signal>();
  std::optional<StopWatch> stop_;
  std::minstd_rand random_;
};

}  // namespace

asio::awaitable<std::expected<void, SessionError>> serve(
    platform::http::WebSocket ws, std::filesystem::path root, protocol::SessionParams params,
    std::function<void(std::string_view)> warn) {
  // The connection is not read while the session starts; a live client must not be cut for the
  // pongs nobody reads meanwhile. Its leaving is noticed at the loop's first read.
  ws.suspend_idle_timeout();
  auto executor = co_await asio::this_coro::executor;
  auto [events, queue] = EventSender<SessionEvent>::make(kClientBacklog);
  auto [writer_done, writer_ended] = platform::async::make_channel<bool>();
  auto stop_writer = std::make_shared<asio::cancellation_signal>();
  internal::start_writer(executor, ws, queue, std::move(writer_done), stop_writer);

  // A stop while Vivado starts is told once the start is over, whatever its outcome.
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  std::optional<StopWatch> early;
  early.emplace([stopped] { stopped->store(true); });
  std::expected<void, SessionError> result;
  auto started = co_await start(root, std::move(params), std::move(warn), events);
  early.reset();
  if (!started) {
    if (stopped->load()) {
      events.send_last(SessionEvent::fatal(std::string(kStopping)), kStoppingCode,
                       std::string(kStopping));
    } else {
      events.send(SessionEvent::fatal(causes(started.error())));
    }
    result = std::unexpected(std::move(started).error());
  } else {
    Relay relay(executor, ws, std::move(*started), events);
    const Relay::End end = co_await relay.run();
    // After a kill, an RPC answer still being worked out on the pool may hold a sender for a
    // while; nobody reads what it would say, so the writer stops waiting for it. A stopping
    // agent's writer ends once it has sent the last event, whatever senders are left.
    if (end == Relay::End::ClientLeft) stop_writer->emit(asio::cancellation_type::terminal);
  }
  {
    auto dropped = std::move(events);
  }
  co_await writer_ended.receive();
  // What the session held, a flood queued for a slow client among it, goes back to the system.
  platform::async::release_freed_memory();
  co_return result;
}

}  // namespace trov_remote::session
