// File: platform/http/websocket.hpp
// The server side of an upgraded WebSocket connection, as handed to a WebSocket operation.
// Beast stays behind the pointer to its implementation.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/http/error.hpp"

namespace platform::http {

/// Why a WebSocket read or write failed; its message is the text of the failure ("the connection
/// was reset", ...).
struct WebSocketError : platform::SimpleError {
  using SimpleError::SimpleError;
};

/// A message received on a WebSocket: text or binary payload.
struct WebSocketMessage {
  std::string payload;
  bool binary = false;
};

/// The server side of an upgraded connection. Destroying it without `close` drops the
/// connection without sending any WebSocket frame.
class WebSocket {
 public:
  struct Impl;
  explicit WebSocket(std::unique_ptr<Impl> impl);
  WebSocket(WebSocket&&) noexcept;
  WebSocket& operator=(WebSocket&&) noexcept;
  ~WebSocket();

  /// Closes the TCP connection at once, without a WebSocket close frame or any other message.
  void drop();

  /// Sends one text message.
  boost::asio::awaitable<std::expected<void, WebSocketError>> send_text(std::string text);

  /// Receives the next message; an empty optional once the peer has closed the connection.
  boost::asio::awaitable<std::expected<std::optional<WebSocketMessage>, WebSocketError>> receive();

  /// Sends a close frame with `code` and `reason` and waits for the peer's close (or the end of
  /// the connection).
  boost::asio::awaitable<std::expected<void, WebSocketError>> close(std::uint16_t code,
                                                                    std::string reason);

 private:
  std::unique_ptr<Impl> impl_;
};

/// What the framework runs once a connection has been upgraded. A failure is logged by the
/// framework; nothing more is done with it.
using WebSocketOperation =
    std::function<boost::asio::awaitable<std::expected<void, HttpError>>(WebSocket)>;

}  // namespace platform::http
