// File: tests/support/raw_client.hpp
// A blocking client that sends exactly the bytes a test gives it and reads HTTP answers and
// WebSocket frames off the wire one by one, so tests can speak RFC 6455 wrongly on purpose.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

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

/// WebSocket opcodes.
namespace opcode {
inline constexpr std::uint8_t continuation = 0x0, text = 0x1, binary = 0x2, close = 0x8, ping = 0x9,
                              pong = 0xa;
}

/// A plain TCP client connection to 127.0.0.1 (blocking, with a receive time-out so a test
/// cannot hang).
class Connection {
 public:
  /// Connects to `port`; `receive_timeout_s` bounds every wait for bytes, and every wait for room
  /// to send them (generous by default: a server on a busy machine may take long, and no test
  /// waits on this bound to pass).
  explicit Connection(std::uint16_t port, int receive_timeout_s = 120);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  /// Sends all of `bytes`; a peer that closed early is not an error (the test reads its answer).
  /// Answers how many of them the connection took: fewer than all when it was closed or reset.
  std::size_t send(std::string_view bytes);
  /// Reads one answer: the status line, the header and a Content-Length body. Nothing on a
  /// closed connection or a time-out.
  std::optional<RawResponse> read_response();
  /// Reads exactly `n` bytes (fewer when the connection ends first).
  std::string read_bytes(std::size_t n);
  /// True when the peer closes the connection with nothing more to read; false when something
  /// arrives or nothing does within the receive time-out.
  bool at_end();

  /// One WebSocket frame as read off the wire.
  struct Frame {
    std::uint8_t opcode = 0;
    bool fin = false;
    bool masked = false;
    std::string payload;
    /// A Close frame's status code, when its payload holds one.
    std::optional<std::uint16_t> close_code() const;
  };
  /// Reads one WebSocket frame (whatever its opcode); nothing when the connection ends or
  /// nothing arrives within the receive time-out.
  std::optional<Frame> read_frame();
  /// Reads the next frame that is not a Ping, answering each Ping with its Pong on the way, as a
  /// WebSocket client library does: a server pings a client it has not heard from for a while,
  /// and a test that reads for minutes without sending must not take that for an event.
  std::optional<Frame> read_frame_answering_pings();
  /// The socket, for a test that looks at it (how much it holds unread, ...).
  int native_handle() const { return fd_; }
  /// Sends one frame built by `websocket_frame`.
  void send_frame(std::uint8_t opcode, std::string_view payload, bool masked = true,
                  bool fin = true);
  /// Sends the handshake for `target` and reads the answer (101 on success).
  std::optional<RawResponse> upgrade(std::string_view target);

 private:
  bool fill();
  void compact();
  int fd_ = -1;
  /// Bytes read and not yet taken: those from `consumed_` on.
  std::string pending_;
  std::size_t consumed_ = 0;
  bool timed_out_ = false;
};

/// Sends one request on a fresh connection and reads its answer.
std::optional<RawResponse> request(std::uint16_t port, std::string_view method,
                                   std::string_view target, std::string_view body = {},
                                   std::vector<std::string> extra_headers = {});

/// The bytes of one WebSocket frame: any opcode, masked (as a client must) or not, final or not.
std::string websocket_frame(std::uint8_t opcode, std::string_view payload, bool masked = true,
                            bool fin = true);

/// A frame that breaks the WebSocket protocol, and the close code a server must answer it with.
struct ProtocolFault {
  const char* name;
  std::string frame;
  std::uint16_t code;
};

/// Invalid UTF-8 text (1007), an unmasked frame (1002) and the header of a message one byte over
/// 16 MiB with opcode `oversized_opcode` (1009; no payload needs to follow).
std::vector<ProtocolFault> protocol_faults(std::uint8_t oversized_opcode = 0x1);

/// The text of a WebSocket handshake request for `target`.
std::string websocket_request(std::string_view target);

}  // namespace test_support
