// The one translation unit that holds Beast: the accept loop, the per-connection request loop,
// the WebSocket handshake and the WebSocket connection handed to operations.
#include "platform/http/server.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <random>
#include <span>
#include <utility>
#include <vector>

#include "platform/async/channel.hpp"
#include "platform/async/runtime.hpp"
#include "platform/http/internal/gathering_stream.hpp"

namespace platform::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace bws = boost::beast::websocket;
using tcp = asio::ip::tcp;
using platform::log::Level;
using platform::log::Logger;
using platform::log::Pair;

constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

// Bodies are read through a buffer the server supplies piece by piece: into a string for handlers
// that take the body whole, straight to the handler for those that take it as it arrives.
using BeastParser = bhttp::request_parser<bhttp::buffer_body>;
using BeastRequest = bhttp::request<bhttp::buffer_body>;

/// The size of the pieces a streamed body is handed over in.
constexpr std::size_t kBodyPiece = 256 * 1024;
/// Room reserved in a connection's read buffer: Beast reads at most what fits (and never more than
/// 64 KiB at once), so without it a body arrives in reads of a few hundred bytes.
constexpr std::size_t kReadBuffer = 128 * 1024;

std::string endpoint_text(const tcp::endpoint& endpoint) {
  auto address = endpoint.address();
  std::string host = address.to_string();
  if (address.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(endpoint.port());
}

Method to_method(bhttp::verb verb) {
  switch (verb) {
    case bhttp::verb::get:
      return Method::Get;
    case bhttp::verb::post:
      return Method::Post;
    case bhttp::verb::put:
      return Method::Put;
    case bhttp::verb::delete_:
      return Method::Delete;
    case bhttp::verb::patch:
      return Method::Patch;
    case bhttp::verb::head:
      return Method::Head;
    case bhttp::verb::options:
      return Method::Options;
    default:
      return Method::Other;
  }
}

/// Asio opens and accepts sockets without close-on-exec; children the agent starts must not
/// inherit the listening socket or a client's connection.
void set_close_on_exec(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

bool iequals(std::string_view a, std::string_view b) { return beast::iequals(a, b); }

/// Why the end of a request's body cannot be known from its header, or nothing when it can. A
/// request whose framing is in doubt is refused and its connection closed: reading its body as
/// empty would run whatever the client sent after the header as the next request.
std::optional<std::string_view> framing_fault(const BeastRequest& message) {
  auto codings = message.equal_range(bhttp::field::transfer_encoding);
  if (codings.first == codings.second) return std::nullopt;
  if (message.count(bhttp::field::content_length) != 0) {
    return "Content-Length together with Transfer-Encoding";
  }
  if (message.version() < 11) return "Transfer-Encoding in an HTTP/1.0 request";
  // The codings of every Transfer-Encoding field, in order, form one list; its last coding must be
  // exactly "chunked", or the body has no end the server can find.
  std::string_view last;
  for (auto field = codings.first; field != codings.second; ++field) {
    std::string_view rest(field->value().data(), field->value().size());
    while (!rest.empty()) {
      const std::size_t comma = rest.find(',');
      std::string_view coding = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t'))
        coding.remove_prefix(1);
      while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t'))
        coding.remove_suffix(1);
      // Empty list elements are allowed and count for nothing.
      if (!coding.empty()) last = coding;
    }
  }
  if (!iequals(last, "chunked")) return "Transfer-Encoding whose final coding is not chunked";
  return std::nullopt;
}

Request to_request(BeastRequest& message) {
  Request request;
  request.method = to_method(message.method());
  request.target = std::string(message.target());
  auto question = request.target.find('?');
  request.path = request.target.substr(0, question);
  if (question != std::string::npos) request.query = request.target.substr(question + 1);
  for (const auto& field : message) {
    std::string name(field.name_string());
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    request.headers.emplace_back(std::move(name), std::string(field.value()));
  }
  request.websocket_upgrade = bws::is_upgrade(message);
  return request;
}

}  // namespace

std::string new_request_id() {
  thread_local std::mt19937_64 random{std::random_device{}()};
  std::uint64_t high = random();
  std::uint64_t low = random();
  // A version 4, variant 1 UUID.
  high = (high & ~0xF000ULL) | 0x4000ULL;
  low = (low & ~(0xC000000000000000ULL)) | 0x8000000000000000ULL;
  char text[37];
  std::snprintf(text, sizeof text, "%08x-%04x-%04x-%04x-%012llx", static_cast<unsigned>(high >> 32),
                static_cast<unsigned>((high >> 16) & 0xFFFF), static_cast<unsigned>(high & 0xFFFF),
                static_cast<unsigned>(low >> 48),
                static_cast<unsigned long long>(low & 0xFFFFFFFFFFFFULL));
  return text;
}

// ---------------------------------------------------------------------------------------------
// WebSocket connection

using internal::append_text_frame;
using internal::GatheringStream;

namespace {
/// How many connections are held, by copies of their `WebSocket` or by tasks still under way.
std::atomic<std::size_t> held_connections{0};
}  // namespace

struct WebSocket::Impl {
  explicit Impl(beast::tcp_stream stream) : ws(std::move(stream)) { ++held_connections; }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl() { --held_connections; }
  // No compression is offered, so none of its state is kept.
  bws::stream<GatheringStream, false> ws;
  beast::flat_buffer buffer;
  /// The time-outs in force while the connection is read.
  bws::stream_base::timeout timeout;
  bool idle_suspended = false;
};

WebSocket::WebSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebSocket::WebSocket(const WebSocket&) = default;
WebSocket& WebSocket::operator=(const WebSocket&) = default;
WebSocket::WebSocket(WebSocket&&) noexcept = default;
WebSocket& WebSocket::operator=(WebSocket&&) noexcept = default;
WebSocket::~WebSocket() = default;

std::size_t WebSocket::held() { return held_connections.load(); }

void WebSocket::drop() {
  if (!impl_) return;
  auto& socket = beast::get_lowest_layer(impl_->ws).socket();
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

asio::awaitable<std::expected<void, WebSocketError>> WebSocket::send_text(std::string text) {
  // Hold the connection while the write is under way, whatever the caller does with its copy.
  auto impl = impl_;
  impl->ws.text(true);
  auto [ec, n] = co_await impl->ws.async_write(asio::buffer(text), nothrow);
  if (ec) co_return std::unexpected(WebSocketError{ec.message()});
  co_return std::expected<void, WebSocketError>{};
}

asio::awaitable<std::expected<void, WebSocketError>> WebSocket::send_texts(
    std::string_view texts, std::span<const std::size_t> ends) {
  auto impl = impl_;
  impl->ws.text(true);
  // Every frame but the last is put ahead of the last one's write, which takes them all to the
  // connection at once; while another write is under way, each goes on its own.
  auto& gathering = impl->ws.next_layer();
  std::size_t begin = 0;
  std::size_t last = 0;
  if (ends.size() > 1 && gathering.idle()) {
    last = ends.size() - 1;
    std::string& ahead = gathering.put_ahead();
    ahead.reserve(ahead.size() + ends[last - 1] + 10 * last);
    for (std::size_t i = 0; i < last; ++i) {
      append_text_frame(ahead, texts.substr(begin, ends[i] - begin));
      begin = ends[i];
    }
  }
  for (std::size_t i = last; i < ends.size(); ++i) {
    auto [ec, n] =
        co_await impl->ws.async_write(asio::buffer(texts.data() + begin, ends[i] - begin), nothrow);
    if (ec) co_return std::unexpected(WebSocketError{ec.message()});
    begin = ends[i];
  }
  co_return std::expected<void, WebSocketError>{};
}

asio::awaitable<void> WebSocket::discard_until_gone() {
  auto impl = impl_;
  if (impl->idle_suspended) {
    impl->idle_suspended = false;
    impl->ws.set_option(impl->timeout);
  }
  auto [sender, seen] = platform::async::make_channel<bool>();
  // The reading task owns the one sender; the control callback only reaches it while that task
  // runs. Held by the callback, which the connection owns, the sender would keep the channel open
  // for as long as the connection lives, and the connection lives as long as this wait: a wait
  // that nobody ends (its loop stopped) would hold the connection forever.
  auto gone = std::make_shared<platform::async::ChannelSender<bool>>(std::move(sender));
  // The client's Close is seen as it arrives: its answer waits for the writer, which may be stuck
  // behind a client that reads nothing any more.
  impl->ws.control_callback([weak = std::weak_ptr(gone)](bws::frame_type kind, beast::string_view) {
    if (kind != bws::frame_type::close) return;
    if (auto gone = weak.lock()) gone->send(true);
  });
  // The reads go on in a task of their own until the connection ends, so that the answer to the
  // Close and the closing handshake complete; their payload goes nowhere.
  asio::co_spawn(
      impl->ws.get_executor(),
      [](std::shared_ptr<Impl> impl,
         std::shared_ptr<platform::async::ChannelSender<bool>> gone) -> asio::awaitable<void> {
        char discarded[128];
        for (;;) {
          auto [ec, n] = co_await impl->ws.async_read_some(asio::buffer(discarded), nothrow);
          if (ec) break;
        }
        gone->send(true);
      }(impl, std::move(gone)),
      asio::detached);
  co_await seen.receive();
}

asio::awaitable<std::expected<std::optional<WebSocketMessage>, WebSocketError>>
WebSocket::receive() {
  using Outcome = std::expected<std::optional<WebSocketMessage>, WebSocketError>;
  auto impl = impl_;
  if (impl->idle_suspended) {
    impl->idle_suspended = false;
    impl->ws.set_option(impl->timeout);
  }
  impl->buffer.clear();
  auto [sender, outcome] = platform::async::make_channel<Outcome>();
  // As in `discard_until_gone`: the reading task owns the sender, the control callback reaches it
  // only while that task runs, so the connection never holds the wait that holds it.
  auto done = std::make_shared<platform::async::ChannelSender<Outcome>>(std::move(sender));
  // The client's Close is seen as it arrives: the read itself ends only once the answer to it is
  // written, which waits for the writer, perhaps stuck behind a client that reads nothing any more.
  impl->ws.control_callback([weak = std::weak_ptr(done)](bws::frame_type kind, beast::string_view) {
    if (kind != bws::frame_type::close) return;
    if (auto done = weak.lock()) done->send(Outcome{std::nullopt});
  });
  // The read goes on in a task of its own, so that after a Close it completes the closing
  // handshake whoever waits for it.
  asio::co_spawn(
      impl->ws.get_executor(),
      [](std::shared_ptr<Impl> impl,
         std::shared_ptr<platform::async::ChannelSender<Outcome>> done) -> asio::awaitable<void> {
        auto [ec, n] = co_await impl->ws.async_read(impl->buffer, nothrow);
        if (ec == bws::error::closed) {
          done->send(Outcome{std::nullopt});
        } else if (ec) {
          done->send(std::unexpected(WebSocketError{ec.message()}));
        } else {
          WebSocketMessage message{beast::buffers_to_string(impl->buffer.data()),
                                   !impl->ws.got_text()};
          impl->buffer.clear();
          done->send(Outcome{std::move(message)});
        }
      }(impl, std::move(done)),
      asio::detached);
  auto first = co_await outcome.receive();
  if (!first) co_return std::unexpected(WebSocketError{"the read was cancelled"});
  co_return std::move(*first);
}

namespace {

asio::awaitable<std::expected<void, WebSocketError>> close_with(
    std::shared_ptr<WebSocket::Impl> impl, bws::close_reason reason) {
  auto [ec] = co_await impl->ws.async_close(reason, nothrow);
  if (ec && ec != bws::error::closed) co_return std::unexpected(WebSocketError{ec.message()});
  co_return std::expected<void, WebSocketError>{};
}

}  // namespace

asio::awaitable<std::expected<void, WebSocketError>> WebSocket::close(std::uint16_t code,
                                                                      std::string reason) {
  return close_with(impl_, bws::close_reason(static_cast<bws::close_code>(code), reason));
}

asio::awaitable<std::expected<void, WebSocketError>> WebSocket::close() {
  // A default close reason has no code: the frame's payload is empty.
  return close_with(impl_, bws::close_reason());
}

void WebSocket::suspend_idle_timeout() {
  if (impl_->idle_suspended) return;
  impl_->idle_suspended = true;
  auto suspended = impl_->timeout;
  suspended.idle_timeout = bws::stream_base::none();
  impl_->ws.set_option(suspended);
}

// ---------------------------------------------------------------------------------------------
// Server

struct Server::Impl {
  Impl(asio::any_io_executor executor, ServerConfig config, std::vector<BoundEndpoint> endpoints,
       Logger log)
      : executor(executor),
        connection_executors(std::move(config.connection_executors)),
        config(std::move(config)),
        endpoints(std::move(endpoints)),
        log(std::move(log)),
        acceptor(executor) {}

  /// The executor the next connection is served on.
  asio::any_io_executor next_connection_executor() {
    if (connection_executors.empty()) return asio::make_strand(executor);
    return connection_executors.next();
  }

  asio::any_io_executor executor;
  platform::async::RoundRobin connection_executors;
  ServerConfig config;
  std::vector<BoundEndpoint> endpoints;
  Logger log;
  tcp::acceptor acceptor;
  std::atomic<bool> stopping{false};
};

namespace {

struct Exchange {
  std::string request_id;
  Logger log;
  std::chrono::steady_clock::time_point started;
};

void log_completed(const Exchange& exchange, unsigned status, const HttpError* error) {
  auto latency = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - exchange.started);
  std::vector<Pair> pairs{{"latency_us", static_cast<std::uint64_t>(latency.count())},
                          {"response_code", status}};
  if (error) {
    pairs.push_back({"error_message_external", error->external_message});
    pairs.push_back({"error_message_internal", error->internal_message});
  }
  exchange.log.log(Level::info, "request completed", pairs);
}

bhttp::response<bhttp::string_body> to_beast(const Response& response, unsigned version,
                                             std::string_view request_id, bool keep_alive) {
  bhttp::response<bhttp::string_body> message{static_cast<bhttp::status>(response.status), version};
  message.set("x-request-id", request_id);
  if (!response.content_type.empty())
    message.set(bhttp::field::content_type, response.content_type);
  message.keep_alive(keep_alive);
  // A 204 carries neither a body nor a Content-Length; Beast would add "Content-Length: 0".
  if (response.status == 204 || response.status == 304 || response.status / 100 == 1)
    return message;
  message.body() = response.body;
  message.prepare_payload();
  return message;
}

Response error_response(const HttpError& error, std::string_view request_id) {
  return Response{error.status, "application/json", error_body(error, request_id), {}};
}

/// The endpoint a request is for: none when no endpoint has its method and path, with
/// `path_known` telling 405 from 404. Fills the request's path variables.
struct Route {
  const BoundEndpoint* endpoint = nullptr;
  bool path_known = false;
};

Route find_route(const Server::Impl& server, Request& request) {
  Route route;
  for (const auto& endpoint : server.endpoints) {
    auto vars = endpoint.path.match(request.path);
    if (!vars) continue;
    route.path_known = true;
    if (endpoint.info.method != request.method) continue;
    route.endpoint = &endpoint;
    request.path_vars = std::move(*vars);
    break;
  }
  return route;
}

/// Runs the endpoint of a request; answers 404 and 405 itself.
asio::awaitable<Outcome> dispatch(const Route& route, Exchange& exchange, Request& request) {
  if (!route.endpoint) {
    if (route.path_known)
      co_return std::unexpected(HttpError::with_status(405, "Method Not Allowed"));
    co_return std::unexpected(HttpError::not_found("no endpoint at " + request.path));
  }
  RequestInfo info{exchange.request_id, exchange.log};
  try {
    co_return co_await route.endpoint->handler(info, request);
  } catch (const std::exception& e) {
    co_return std::unexpected(
        HttpError::internal_error(std::string("the handler failed unexpectedly: ") + e.what()));
  }
}

/// The body of the request being served, read through the connection's parser: whole into a
/// string, or piece by piece for a handler that streams it. Remembers why it could not be read,
/// so that the framework's own answer takes precedence over whatever the handler made of it.
class ConnectionBody final : public BodySource {
 public:
  /// `piece` is the connection's buffer for the pieces handed over, kBodyPiece bytes, allocated
  /// once per connection.
  ConnectionBody(beast::tcp_stream& stream, beast::flat_buffer& buffer, BeastParser& parser,
                 std::size_t limit, std::span<std::byte> piece, std::chrono::milliseconds between,
                 std::chrono::milliseconds first)
      : stream_(stream),
        buffer_(buffer),
        parser_(parser),
        limit_(limit),
        piece_(piece),
        between_(between),
        next_wait_(first) {}

  asio::awaitable<std::expected<std::span<const std::byte>, HttpError>> next() override {
    if (failure_ != Failure::None) co_return std::unexpected(refusal());
    if (parser_.is_done()) co_return std::span<const std::byte>{};
    std::size_t filled = 0;
    // Pieces are filled whole where the body allows, so the handler writes and hashes in large
    // blocks; the last piece is shorter.
    while (filled < piece_.size() && !parser_.is_done()) {
      auto& body = parser_.get().body();
      body.data = piece_.data() + filled;
      body.size = piece_.size() - filled;
      body.more = true;
      // A client that stops sending in the middle of its body would otherwise hold the connection
      // and the memory of what it sent so far for as long as it likes.
      stream_.expires_after(next_wait_);
      next_wait_ = between_;
      auto [ec, n] = co_await bhttp::async_read_some(stream_, buffer_, parser_, nothrow);
      stream_.expires_never();
      filled = piece_.size() - parser_.get().body().size;
      if (ec == bhttp::error::need_buffer) continue;
      if (ec) {
        fail(ec);
        co_return std::unexpected(refusal());
      }
    }
    co_return std::span<const std::byte>(piece_.data(), filled);
  }

  /// Reads the whole body into `out` (nothing when it cannot be read; see `failed`).
  asio::awaitable<void> read_whole(std::string& out) {
    if (auto length = parser_.content_length(); length && *length <= limit_)
      out.reserve(static_cast<std::size_t>(*length));
    while (true) {
      auto piece = co_await next();
      if (!piece || piece->empty()) co_return;
      out.append(reinterpret_cast<const char*>(piece->data()), piece->size());
    }
  }

  /// Reads and drops what the handler left unread.
  asio::awaitable<void> drain() {
    while (true) {
      auto piece = co_await next();
      if (!piece || piece->empty()) co_return;
    }
  }

  bool failed() const { return failure_ != Failure::None; }
  /// The client went away in the middle of its request: there is nobody to answer.
  bool client_gone() const { return failure_ == Failure::Gone; }

  /// The framework's answer to a body that could not be read.
  HttpError refusal() const {
    if (failure_ == Failure::Limit) return body_limit_error(limit_);
    if (failure_ == Failure::Gone) return HttpError::bad_request("the client went away");
    return HttpError::bad_request("malformed request: " + error_.message());
  }

  static HttpError body_limit_error(std::size_t limit) {
    return HttpError::bad_request("request body exceeded maximum size of " + std::to_string(limit) +
                                  " bytes");
  }

 private:
  enum class Failure { None, Gone, Limit, Malformed };

  void fail(const boost::system::error_code& ec) {
    error_ = ec;
    if (ec == bhttp::error::body_limit) {
      failure_ = Failure::Limit;
    } else if (ec == bhttp::error::end_of_stream || ec == asio::error::eof ||
               ec == asio::error::connection_reset || ec == beast::error::timeout) {
      // A client that stalled past the time-out is treated as gone: nobody waits for an answer.
      failure_ = Failure::Gone;
    } else {
      failure_ = Failure::Malformed;
    }
  }

  beast::tcp_stream& stream_;
  beast::flat_buffer& buffer_;
  BeastParser& parser_;
  std::size_t limit_;
  std::span<std::byte> piece_;
  std::chrono::milliseconds between_;
  std::chrono::milliseconds next_wait_;
  Failure failure_ = Failure::None;
  boost::system::error_code error_;
};

/// Completes the WebSocket handshake on a connection whose request was answered 101, then runs
/// the operation until it ends. Runs as a task of its own.
asio::awaitable<void> run_websocket(beast::tcp_stream stream, BeastRequest message,
                                    std::string request_id, Logger log, Timeouts timeouts,
                                    WebSocketOperation operation) {
  // The WebSocket layer keeps its own time-outs; the stream's would cut a long session.
  stream.expires_never();
  auto impl = std::make_shared<WebSocket::Impl>(std::move(stream));
  // Keep-alive pings after half the idle time, a cut at its end, and a bounded wait for the
  // client's part of the handshake and of the close.
  impl->timeout.handshake_timeout = timeouts.websocket_close;
  impl->timeout.idle_timeout = timeouts.websocket_idle;
  impl->timeout.keep_alive_pings = true;
  impl->ws.set_option(impl->timeout);
  // An event is one frame however long: clients read frame by frame.
  impl->ws.auto_fragment(false);
  impl->ws.read_message_max(16 * 1024 * 1024);
  impl->ws.set_option(bws::stream_base::decorator(
      [request_id](bws::response_type& response) { response.set("x-request-id", request_id); }));
  // The request is needed for the handshake only; its headers are not kept for the session.
  auto [ec] = co_await impl->ws.async_accept(std::exchange(message, {}), nothrow);
  if (ec) {
    log.warning("websocket upgrade failed", {{"error", ec.message()}});
    co_return;
  }
  std::expected<void, HttpError> result;
  try {
    result = co_await operation(WebSocket(std::move(impl)));
  } catch (const std::exception& e) {
    result = std::unexpected(HttpError::internal_error(e.what()));
  }
  if (!result) {
    log.warning("websocket operation failed", {{"error", result.error().internal_message},
                                               {"response_code", result.error().status}});
  }
}

asio::awaitable<void> write_answer(beast::tcp_stream& stream, const Response& response,
                                   unsigned version, const Exchange& exchange, bool keep_alive,
                                   const HttpError* error) {
  auto message = to_beast(response, version, exchange.request_id, keep_alive);
  auto [ec, n] = co_await bhttp::async_write(stream, message, nothrow);
  (void)ec;  // A client that left cannot be answered; the request still counts as completed.
  log_completed(exchange, response.status, error);
}

/// Sends an answer whose body comes from a file, one piece at a time through `piece`: the header
/// with the file's length, then each piece as it is read. A piece of a regular file is read on the
/// loop, as a piece of an upload is written there: it is short, and handing it to the pool would
/// cost more than it saves. False when the connection cannot be used afterwards (the client went
/// away, or the file ended early or failed, so the promised length was not sent).
asio::awaitable<bool> write_file_answer(beast::tcp_stream& stream, const Response& response,
                                        unsigned version, const Exchange& exchange, bool keep_alive,
                                        std::span<std::byte> piece) {
  const FileBody& file = *response.file;
  bhttp::response<bhttp::empty_body> header{static_cast<bhttp::status>(response.status), version};
  header.set("x-request-id", exchange.request_id);
  header.set(bhttp::field::content_type, response.content_type);
  header.content_length(file.size);
  header.keep_alive(keep_alive);
  bhttp::response_serializer<bhttp::empty_body> serializer(header);
  auto [header_ec, header_n] = co_await bhttp::async_write_header(stream, serializer, nothrow);
  bool sent_whole = !header_ec;
  for (std::uint64_t left = file.size; sent_whole && left > 0;) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, piece.size()));
    const ssize_t got = ::read(file.fd->get(), piece.data(), want);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      // The file shrank or failed after its length went out: the client can only tell from the
      // connection's end that the body is short.
      exchange.log.warning("cannot send the rest of a file",
                           {{"error", got == 0 ? std::string("the file ended early")
                                               : platform::system_error_text(std::error_code(
                                                     errno, std::generic_category()))},
                            {"missing_bytes", left}});
      sent_whole = false;
      break;
    }
    auto [ec, written] = co_await asio::async_write(
        stream, asio::buffer(piece.data(), static_cast<std::size_t>(got)), nothrow);
    if (ec) sent_whole = false;
    left -= static_cast<std::uint64_t>(got);
  }
  log_completed(exchange, response.status, nullptr);
  co_return sent_whole;
}

/// Ends a connection whose last request was refused before its body was read whole. A client that
/// sends its body without waiting for an answer is still sending it; closing a socket with unread
/// data resets the connection, and the client then fails in its send and never reads the refusal.
/// So the server stops sending, which tells the client that the answer is complete, and reads and
/// drops what still comes, until the client ends its side or for `linger` and `kLingerBytes` at
/// most, as HTTP servers do before such a close.
asio::awaitable<void> close_lingering(beast::tcp_stream& stream, std::span<std::byte> piece,
                                      std::chrono::milliseconds linger) {
  boost::system::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  if (!ec) {
    // One deadline for all the reads: a client that trickles bytes is not given more time.
    stream.expires_after(linger);
    for (std::size_t dropped = 0; dropped < kLingerBytes;) {
      auto [read_ec, n] = co_await stream.async_read_some(
          asio::buffer(piece.data(), std::min(piece.size(), kLingerBytes - dropped)), nothrow);
      if (read_ec) break;
      dropped += n;
    }
    stream.expires_never();
  }
  stream.socket().close(ec);
}

asio::awaitable<void> run_connection(std::shared_ptr<Server::Impl> server, tcp::socket socket) {
  boost::system::error_code endpoint_error;
  auto remote = socket.remote_endpoint(endpoint_error);
  std::string remote_addr = endpoint_error ? std::string("unknown") : endpoint_text(remote);
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  buffer.reserve(kReadBuffer);
  // Left uninitialised: it is only ever read where the body was written into it.
  std::unique_ptr<std::byte[]> piece(new std::byte[kBodyPiece]);

  const Timeouts& timeouts = server->config.timeouts;
  // Set when the connection ends on an answer that refused a request before its body was read
  // whole: the client may still be sending it.
  bool refused_unread = false;
  for (bool first = true;; first = false) {
    BeastParser parser;
    // Beast checks Content-Length against the limit when the header completes, so the limit has
    // to be in place before the header is read.
    parser.body_limit(server->config.body_limit);
    // An idle or slow client holds a descriptor and a buffer: it gets a bounded time to send its
    // next header, after which only its own connection is closed.
    stream.expires_after(first ? timeouts.header : timeouts.keep_alive);
    auto [header_ec, header_bytes] =
        co_await bhttp::async_read_header(stream, buffer, parser, nothrow);
    stream.expires_never();
    if (header_ec == bhttp::error::end_of_stream || header_ec == asio::error::eof ||
        header_ec == asio::error::connection_reset || header_ec == asio::error::operation_aborted ||
        header_ec == beast::error::timeout)
      break;
    if (header_ec && header_ec != bhttp::error::body_limit && !parser.is_header_done()) {
      // Nothing usable arrived: answer once and give up on the connection.
      std::string request_id = new_request_id();
      Exchange exchange{request_id,
                        server->log.child({{"uri", std::string()},
                                           {"method", std::string()},
                                           {"req_id", request_id},
                                           {"remote_addr", remote_addr}}),
                        std::chrono::steady_clock::now()};
      auto error = HttpError::bad_request("malformed request: " + header_ec.message());
      co_await write_answer(stream, error_response(error, exchange.request_id), 11, exchange, false,
                            &error);
      refused_unread = true;
      break;
    }

    auto& message = parser.get();
    std::string request_id = new_request_id();
    Exchange exchange{request_id,
                      server->log.child({{"uri", std::string(message.target())},
                                         {"method", std::string(message.method_string())},
                                         {"req_id", request_id},
                                         {"remote_addr", remote_addr}}),
                      std::chrono::steady_clock::now()};
    unsigned version = message.version();
    if (header_ec == bhttp::error::body_limit) {
      auto error = ConnectionBody::body_limit_error(server->config.body_limit);
      co_await write_answer(stream, error_response(error, exchange.request_id), version, exchange,
                            false, &error);
      refused_unread = true;
      break;
    }

    if (auto fault = framing_fault(message)) {
      auto error = HttpError::bad_request("malformed request: " + std::string(*fault));
      co_await write_answer(stream, error_response(error, exchange.request_id), version, exchange,
                            false, &error);
      refused_unread = true;
      break;
    }

    bool keep_alive = message.keep_alive();
    Request request = to_request(message);
    const Route route = find_route(*server, request);
    // An endpoint may hold its bodies to a limit below the server's. The header was read under
    // the server's limit; a declared length over the endpoint's is refused before any of the body
    // is read, and a chunked body is held to it as it arrives.
    std::size_t limit = server->config.body_limit;
    if (route.endpoint && route.endpoint->info.doc.body_limit)
      limit = std::min(limit, *route.endpoint->info.doc.body_limit);
    if (auto length = parser.content_length(); length && *length > limit) {
      // Refused before "100 Continue": a client that waits for it sends no body at all.
      auto error = ConnectionBody::body_limit_error(limit);
      co_await write_answer(stream, error_response(error, exchange.request_id), version, exchange,
                            false, &error);
      refused_unread = true;
      break;
    }
    parser.body_limit(limit);

    // A client that sends "Expect: 100-continue" waits for this before sending the body.
    auto expect = message[bhttp::field::expect];
    const bool continued = iequals(expect, "100-continue") && version >= 11;
    if (continued) {
      bhttp::response<bhttp::empty_body> go_on{bhttp::status::continue_, version};
      auto [continue_ec, n] = co_await bhttp::async_write(stream, go_on, nothrow);
      if (continue_ec) break;
    }

    ConnectionBody body(stream, buffer, parser, limit, std::span(piece.get(), kBodyPiece),
                        timeouts.body, continued ? timeouts.expect_continue : timeouts.body);
    Outcome outcome;
    if (route.endpoint && route.endpoint->info.doc.streamed_body) {
      request.body_stream = BodyStream(&body);
      outcome = co_await dispatch(route, exchange, request);
      co_await body.drain();
    } else if (!route.endpoint) {
      // Nobody would read the body of a request no endpoint takes: it is dropped as it arrives.
      co_await body.drain();
      if (!body.failed()) outcome = co_await dispatch(route, exchange, request);
    } else {
      co_await body.read_whole(request.body);
      if (!body.failed()) outcome = co_await dispatch(route, exchange, request);
    }
    if (body.client_gone()) break;  // The client went away in the middle of its request.
    if (body.failed()) {
      // The body could not be read whole: the framework's refusal is the answer, whatever a
      // handler that took the body as it arrived made of it.
      auto error = body.refusal();
      co_await write_answer(stream, error_response(error, exchange.request_id), version, exchange,
                            false, &error);
      refused_unread = true;
      break;
    }

    if (outcome && outcome->upgrade) {
      // The handshake answer is written by the WebSocket task; the 101 is this request's answer.
      log_completed(exchange, 101, nullptr);
      auto executor = stream.get_executor();
      asio::co_spawn(executor,
                     run_websocket(std::move(stream), parser.release(), exchange.request_id,
                                   exchange.log, timeouts, std::move(outcome->upgrade)),
                     asio::detached);
      co_return;
    }
    if (!outcome) {
      const HttpError& error = outcome.error();
      co_await write_answer(stream, error_response(error, exchange.request_id), version, exchange,
                            keep_alive, &error);
    } else if (outcome->file) {
      const bool usable = co_await write_file_answer(
          stream, *outcome, version, exchange, keep_alive, std::span(piece.get(), kBodyPiece));
      if (!usable) break;
    } else {
      co_await write_answer(stream, *outcome, version, exchange, keep_alive, nullptr);
    }
    if (!keep_alive) break;
  }
  if (refused_unread) {
    co_await close_lingering(stream, std::span(piece.get(), kBodyPiece), timeouts.linger);
    co_return;
  }
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.socket().close(ignored);
}

/// The same connection as a socket served on `executor`.
std::expected<tcp::socket, boost::system::error_code> hand_over(tcp::socket accepted,
                                                                asio::any_io_executor executor) {
  boost::system::error_code ec;
  const auto protocol = accepted.local_endpoint(ec).protocol();
  if (ec) return std::unexpected(ec);
  const auto fd = accepted.release(ec);
  if (ec) return std::unexpected(ec);
  tcp::socket socket(std::move(executor));
  socket.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return std::unexpected(ec);
  }
  return socket;
}

bool transient_accept_error(const boost::system::error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::no_descriptors ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec.value() == ENFILE || ec == asio::error::connection_reset;
}

}  // namespace

std::expected<std::shared_ptr<Server>, ServerError> Server::start(
    asio::any_io_executor executor, ServerConfig config, std::vector<BoundEndpoint> endpoints,
    Logger log) {
  boost::system::error_code ec;
  auto address = asio::ip::make_address(config.address, ec);
  if (ec) return std::unexpected(ServerError("'" + config.address + "' is not an IP address"));
  tcp::endpoint endpoint(address, config.port);
  auto impl =
      std::make_shared<Impl>(executor, std::move(config), std::move(endpoints), std::move(log));
  auto& acceptor = impl->acceptor;
  auto fail = [&](std::string_view what) {
    return std::unexpected(
        ServerError(std::string(what) + " " + endpoint_text(endpoint), ServerError(ec.message())));
  };
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return fail("opening a socket for");
  set_close_on_exec(acceptor.native_handle());
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (ec) return fail("configuring the socket for");
  acceptor.bind(endpoint, ec);
  if (ec) return fail("binding");
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listening on");
  return std::shared_ptr<Server>(new Server(std::move(impl)));
}

Server::~Server() { stop(); }

std::string Server::local_address() const {
  boost::system::error_code ec;
  auto endpoint = impl_->acceptor.local_endpoint(ec);
  return ec ? std::string() : endpoint_text(endpoint);
}

std::uint16_t Server::local_port() const {
  boost::system::error_code ec;
  auto endpoint = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : endpoint.port();
}

asio::awaitable<std::expected<void, ServerError>> Server::run() {
  auto impl = impl_;
  std::uint64_t accept_failures = 0;
  std::optional<std::chrono::steady_clock::time_point> last_accept_log;
  while (true) {
    auto [ec, accepted] = co_await impl->acceptor.async_accept(nothrow);
    if (impl->stopping) co_return std::expected<void, ServerError>{};
    if (ec) {
      if (!transient_accept_error(ec))
        co_return std::unexpected(ServerError("accepting", ServerError(ec.message())));
      // Out of descriptors or memory: the condition lasts until connections end, so it is logged
      // once per interval with the number of failed attempts, not once per attempt.
      const auto now = std::chrono::steady_clock::now();
      ++accept_failures;
      if (!last_accept_log || now - *last_accept_log >= impl->config.timeouts.accept_failure_log) {
        impl->log.warning("cannot accept a connection",
                          {{"error", ec.message()}, {"attempts", accept_failures}});
        last_accept_log = now;
        accept_failures = 0;
      }
      // Give the system a moment rather than spinning.
      asio::steady_timer pause(impl->executor, std::chrono::milliseconds(100));
      co_await pause.async_wait(nothrow);
      continue;
    }
    set_close_on_exec(accepted.native_handle());
    // The connection moves to the loop that serves it. It was accepted on the server's own loop,
    // so that no operation pending there refers to another loop, which may be gone first.
    auto socket = hand_over(std::move(accepted), impl->next_connection_executor());
    if (!socket) {
      impl->log.warning("cannot serve a connection", {{"error", socket.error().message()}});
      continue;
    }
    auto executor = socket->get_executor();
    asio::co_spawn(executor, run_connection(impl, std::move(*socket)),
                   [log = impl->log](std::exception_ptr error) {
                     if (!error) return;
                     try {
                       std::rethrow_exception(error);
                     } catch (const std::exception& e) {
                       log.error("a connection failed unexpectedly", {{"error", e.what()}});
                     }
                   });
  }
}

void Server::stop() {
  if (impl_->stopping.exchange(true)) return;
  asio::post(impl_->acceptor.get_executor(), [impl = impl_] {
    boost::system::error_code ignored;
    impl->acceptor.close(ignored);
  });
}

}  // namespace platform::http
