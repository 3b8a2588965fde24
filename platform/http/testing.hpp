// File: platform/http/testing.hpp
// Test support for code served over HTTP: a server on 127.0.0.1 port 0 run by its own threads, a
// logger whose records the test can read, and a plain socket client that sends exactly the bytes a
// test gives it. Linked only by tests (target platform_http_testing).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/http/api.hpp"
#include "platform/http/server.hpp"
#include "platform/log/logger.hpp"

namespace platform::http::testing {

/// A logger whose records are kept in memory.
class CapturedLog {
 public:
  CapturedLog();
  ~CapturedLog();
  const platform::log::Logger& logger() const { return logger_; }
  /// Every record written so far, parsed (waits for the writer thread first).
  std::vector<nlohmann::ordered_json> records() const;
  /// The records whose `msg` is `msg`.
  std::vector<nlohmann::ordered_json> records(std::string_view msg) const;
  /// Waits (up to 10 s) until at least `count` records `msg` have been written, because the
  /// server logs the end of a request after the client may already have read the answer.
  std::vector<nlohmann::ordered_json> wait_for(std::string_view msg, std::size_t count = 1) const;

  class Sink;

 private:
  Sink* sink_;
  platform::log::Logger logger_;
};

/// A server on 127.0.0.1 with an ephemeral port, served by two event loops (one thread each, as in
/// the agent) until destroyed. Connections go to the loops in turn, the first to the first loop.
class TestServer {
 public:
  TestServer(std::vector<BoundEndpoint> endpoints, const platform::log::Logger& log,
             std::size_t body_limit = default_body_limit, Timeouts timeouts = {});
  ~TestServer();
  std::uint16_t port() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// An answer as read off the socket.
struct RawResponse {
  unsigned status = 0;
  std::map<std::string, std::string> headers;  ///< names lower-cased
  std::string body;

  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
  nlohmann::json json() const { return nlohmann::json::parse(body); }
};

/// A plain TCP client connection (blocking, with a receive time-out so a test cannot hang).
class Connection {
 public:
  explicit Connection(std::uint16_t port);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void send(std::string_view bytes);
  /// Reads one answer: the status line, the header and a Content-Length body. Nothing on a
  /// closed connection or a time-out.
  std::optional<RawResponse> read_response();
  /// Reads exactly `n` bytes (fewer when the connection ends first).
  std::string read_bytes(std::size_t n);
  /// True when the peer closes the connection with nothing more to read; false when something
  /// arrives or nothing does within the receive time-out (10 s).
  bool at_end();

  /// One WebSocket frame as read off the wire.
  struct Frame {
    std::uint8_t opcode = 0;
    bool fin = false;
    std::string payload;
    /// A Close frame's status code, when its payload holds one.
    std::optional<std::uint16_t> close_code() const;
  };
  /// Reads one WebSocket frame (whatever its opcode); nothing when the connection ends or
  /// nothing arrives within the receive time-out.
  std::optional<Frame> read_frame();

 private:
  bool fill();
  int fd_ = -1;
  std::string pending_;
  bool timed_out_ = false;
};

/// Sends one request on a fresh connection and reads its answer.
std::optional<RawResponse> request(std::uint16_t port, std::string_view method,
                                   std::string_view target, std::string_view body = {},
                                   std::vector<std::string> extra_headers = {});

/// The bytes of one WebSocket frame: any opcode, masked (as a client must) or not, final or not.
std::string websocket_frame(std::uint8_t opcode, std::string_view payload, bool masked = true,
                            bool fin = true);

/// The text of a WebSocket handshake request for `target`.
std::string websocket_request(std::string_view target);

}  // namespace platform::http::testing
