// File: platform/http/websocket.hpp
// The server side of an upgraded WebSocket connection, as handed to a WebSocket operation.
// Beast stays behind the pointer to its implementation.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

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

/// The server side of an upgraded connection. Copies share the one connection, so that one task
/// can read while another writes: at most one `receive` and one send or close may be under way at
/// once, all on the connection's own loop. The connection is released when the last copy goes;
/// destroying every copy without `close` drops it without sending any WebSocket frame.
///
/// A connection is kept alive by pings: after the server's idle time without a frame from the
/// client it sends a ping, and when the client stays silent for the whole idle time it is cut.
/// The time only runs while the connection is read, and a close waits at most the close time for
/// the client's answer (both set in `ServerConfig`'s `Timeouts`).
class WebSocket {
 public:
  struct Impl;
  explicit WebSocket(std::shared_ptr<Impl> impl);
  WebSocket(const WebSocket&);
  WebSocket& operator=(const WebSocket&);
  WebSocket(WebSocket&&) noexcept;
  WebSocket& operator=(WebSocket&&) noexcept;
  ~WebSocket();

  /// Closes the TCP connection at once, without a WebSocket close frame or any other message.
  void drop();

  /// Sends one text message as one frame, however long it is.
  boost::asio::awaitable<std::expected<void, WebSocketError>> send_text(std::string text);

  /// Sends several text messages in order, each as one frame: message `i` is `texts` from
  /// `ends[i - 1]` (0 for the first) to `ends[i]`. Frames may share a write to the connection.
  boost::asio::awaitable<std::expected<void, WebSocketError>> send_texts(
      std::string_view texts, std::span<const std::size_t> ends);

  /// Reads and discards whatever the client sends, keeping no more of a message than a small
  /// buffer holds, until the client leaves: completes as soon as its Close frame arrives (before
  /// the answer to it has been written), at a read error, or at the end of the connection. For a
  /// session that never reads its client's messages; nothing else may read the connection.
  boost::asio::awaitable<void> discard_until_gone();

  /// Receives the next message; an empty optional once the peer has closed the connection, as
  /// soon as its Close frame arrives (before the answer to it has been written). A message that
  /// breaks the protocol (invalid UTF-8 text, an unmasked frame, a message over the size limit)
  /// fails, and the connection is closed with the matching status. After an empty optional or a
  /// failure, nothing may receive again.
  boost::asio::awaitable<std::expected<std::optional<WebSocketMessage>, WebSocketError>> receive();

  /// Sends a close frame with `code` and `reason` and waits for the peer's close (or the end of
  /// the connection, or the close time).
  boost::asio::awaitable<std::expected<void, WebSocketError>> close(std::uint16_t code,
                                                                    std::string reason);

  /// Sends a close frame without a status code, then waits as `close(code, reason)` does.
  boost::asio::awaitable<std::expected<void, WebSocketError>> close();

  /// Stops the idle time until the next `receive` begins. For a session that does not read the
  /// connection for a while at its start: without a read the client's answers to pings are not
  /// seen, and a live client would be cut. Its leaving is then noticed at that first read.
  void suspend_idle_timeout();

  /// How many connections the process holds now. A connection is released, its memory with it,
  /// once every copy of its `WebSocket` is gone and every read or write it started has ended,
  /// however its operation ended and whether or not its loop still runs.
  static std::size_t held();

 private:
  std::shared_ptr<Impl> impl_;
};

/// What the framework runs once a connection has been upgraded. A failure is logged by the
/// framework; nothing more is done with it.
using WebSocketOperation =
    std::function<boost::asio::awaitable<std::expected<void, HttpError>>(WebSocket)>;

}  // namespace platform::http
