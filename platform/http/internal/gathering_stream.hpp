// File: platform/http/internal/gathering_stream.hpp
// The stream under the server's WebSockets that lets several frames go out in one write to the
// connection, and the server's text frame those frames are made of. Beast's headers come with it:
// include it only where Beast is compiled anyway (server.cpp and its own test).
#pragma once

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace platform::http::internal {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bws = boost::beast::websocket;

/// The TCP stream under a WebSocket, able to put several frames into one write to the connection.
/// Frames the WebSocket layer did not make can be put ahead of its next write (`put_ahead`), while
/// no write is under way: that write then sends them and its own bytes together. Every write comes
/// through the WebSocket layer, which lets one write at a time through, so frames (and the control
/// frames its reads answer with) keep their order.
class GatheringStream {
 public:
  using executor_type = beast::tcp_stream::executor_type;
  using next_layer_type = beast::tcp_stream;

  explicit GatheringStream(beast::tcp_stream next) : next_(std::move(next)) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  next_layer_type& next_layer() noexcept { return next_; }
  const next_layer_type& next_layer() const noexcept { return next_; }

  /// Whether `put_ahead` may be used now: no write is under way.
  bool idle() const { return !writing_; }
  /// The buffer of bytes the next write sends first; only while `idle()`.
  std::string& put_ahead() { return ahead_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return next_.async_read_some(buffers, std::forward<Token>(token));
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& buffers) {
          const std::size_t size = asio::buffer_size(buffers);
          auto executor = asio::get_associated_executor(handler, get_executor());
          auto slot = asio::get_associated_cancellation_slot(handler);
          writing_ = true;
          auto done = asio::bind_cancellation_slot(
              slot,
              asio::bind_executor(
                  executor, [this, handler = std::move(handler), size, joined = !ahead_.empty()](
                                boost::system::error_code ec, std::size_t n) mutable {
                    writing_ = false;
                    if (!joined) return std::move(handler)(ec, n);
                    // What was put ahead is written or lost with the connection; its memory goes.
                    ahead_ = std::string();
                    std::move(handler)(ec, ec ? 0 : size);
                  }));
          if (ahead_.empty()) {
            next_.async_write_some(buffers, std::move(done));
          } else {
            asio::async_write(next_, beast::buffers_cat(asio::buffer(ahead_), buffers),
                              std::move(done));
          }
        },
        token, buffers);
  }

 private:
  beast::tcp_stream next_;
  bool writing_ = false;
  std::string ahead_;
};

/// Appends the frame of a whole text message as a server sends it (final, unmasked, no extension).
inline void append_text_frame(std::string& out, std::string_view payload) {
  out += static_cast<char>(0x81);
  const std::uint64_t size = payload.size();
  if (size < 126) {
    out += static_cast<char>(size);
  } else {
    const int bytes = size <= 0xFFFF ? 2 : 8;
    out += static_cast<char>(bytes == 2 ? 126 : 127);
    for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8)
      out += static_cast<char>((size >> shift) & 0xFF);
  }
  out += payload;
}

template <class Handler>
void async_teardown(beast::role_type role, GatheringStream& stream, Handler&& handler) {
  using bws::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

}  // namespace platform::http::internal
