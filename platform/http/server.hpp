// File: platform/http/server.hpp
// The HTTP server: accepts connections, reads each request whole (within the body limit), routes it
// to an endpoint, answers, logs one "request completed" record per request, and hands upgraded
// WebSocket connections to their operations in tasks of their own.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "platform/http/api.hpp"
#include "platform/log/logger.hpp"

namespace platform::http {

/// The body limit of a server configured without one: 128 MiB.
inline constexpr std::size_t default_body_limit = 134217728;

/// The most a server reads and drops of what a client still sends after an answer that refused its
/// request before its body was read whole (see `Timeouts::linger`): 8 MiB.
inline constexpr std::size_t kLingerBytes = 8 * 1024 * 1024;

/// How long the server waits on a client before it closes that client's connection. Each limit
/// closes only the connection it expires on; none bounds how long a handler may run. The defaults
/// are those of widely deployed servers (nginx's).
struct Timeouts {
  /// For the header of a connection's first request.
  std::chrono::milliseconds header{std::chrono::seconds(60)};
  /// Between two reads of a request body.
  std::chrono::milliseconds body{std::chrono::seconds(60)};
  /// For the next request on a kept-alive connection, its header included.
  std::chrono::milliseconds keep_alive{std::chrono::seconds(75)};
  /// For the first bytes of a body after the server answered "100 Continue".
  std::chrono::milliseconds expect_continue{std::chrono::seconds(60)};
  /// How long, at most, the server goes on reading (and dropping) what a client still sends after
  /// an answer that refused its request before its body was read whole, so that the client can
  /// finish sending and read the answer. At most `kLingerBytes` are read.
  std::chrono::milliseconds linger{std::chrono::seconds(5)};
  /// How long a WebSocket client may stay silent while its connection is read: a ping goes out
  /// after half of it, and a client that answers nothing by its end is cut.
  std::chrono::milliseconds websocket_idle{std::chrono::seconds(300)};
  /// How long a WebSocket handshake, or a close, waits for the client's part.
  std::chrono::milliseconds websocket_close{std::chrono::seconds(30)};
  /// How often, at most, the server logs that it cannot accept connections (out of descriptors or
  /// memory); the failures in between are counted in the next record.
  std::chrono::milliseconds accept_failure_log{std::chrono::seconds(10)};
};

struct ServerConfig {
  /// An IPv4 or IPv6 address literal.
  std::string address = "::";
  std::uint16_t port = 0;
  /// Requests whose body is longer are refused with 400 before any handler runs.
  std::size_t body_limit = default_body_limit;
  /// Where connections are served, each on the next of these in turn (event loops run by one thread
  /// each). Empty: on the server's own executor, each connection on a strand of its own. The
  /// server's executor, which accepts, should not be one of them: long work on a connection would
  /// hold up accepting.
  std::vector<boost::asio::any_io_executor> connection_executors;
  Timeouts timeouts;
};

class Server {
 public:
  /// Binds and listens on the configured address. Nothing is accepted until `run`.
  static std::expected<std::shared_ptr<Server>, ServerError> start(
      boost::asio::any_io_executor executor, ServerConfig config,
      std::vector<BoundEndpoint> endpoints, platform::log::Logger log);

  /// `start` for an API description bound to its shared state.
  template <class Ctx>
  static std::expected<std::shared_ptr<Server>, ServerError> start(
      boost::asio::any_io_executor executor, ServerConfig config, const ApiDescription<Ctx>& api,
      std::shared_ptr<Ctx> context, platform::log::Logger log) {
    return start(std::move(executor), std::move(config), api.bind(std::move(context)),
                 std::move(log));
  }

  ~Server();

  /// The address actually bound, as "127.0.0.1:8080" or "[::1]:8080".
  std::string local_address() const;
  std::uint16_t local_port() const;

  /// Accepts connections until `stop` is called (then succeeds) or accepting fails ("accepting",
  /// caused by the system's text). Each connection runs as a task of its own.
  boost::asio::awaitable<std::expected<void, ServerError>> run();

  /// Stops accepting; connections already open go on to their end.
  void stop();

  struct Impl;

 private:
  explicit Server(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

/// A fresh request id (a random UUID in its usual text form).
std::string new_request_id();

}  // namespace platform::http
