// The stream under the server's WebSockets: bytes put ahead go out with the next write and are not
// counted as the writer's, and frames put ahead of a WebSocket write reach a real WebSocket client
// whole and in order, with every length of header.
#include "platform/http/internal/gathering_stream.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string>
#include <vector>

namespace platform::http::internal {
namespace {

using tcp = asio::ip::tcp;
constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

/// Two ends of one TCP connection on the loopback interface.
struct Pair {
  tcp::socket server;
  tcp::socket client;
};

Pair connected(asio::io_context& io) {
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  tcp::socket server = acceptor.accept();
  return Pair{std::move(server), std::move(client)};
}

/// Runs `task` on `io` to its end; fails the test when it throws.
template <class Task>
void run(asio::io_context& io, Task task) {
  bool finished = false;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
    finished = true;
    if (e) std::rethrow_exception(e);
  });
  io.run();
  EXPECT_TRUE(finished);
}

TEST(GatheringStream, BytesPutAheadGoOutBeforeTheNextWriteWhichCountsOnlyItsOwn) {
  asio::io_context io;
  auto [server, client] = connected(io);
  GatheringStream stream{beast::tcp_stream(std::move(server))};
  run(io, [&]() -> asio::awaitable<void> {
    EXPECT_TRUE(stream.idle());
    stream.put_ahead() = "ahead|";
    auto [ec, n] = co_await stream.async_write_some(asio::buffer(std::string_view("own")), nothrow);
    EXPECT_FALSE(ec);
    // The writer wrote its own three bytes, as far as it can tell; what was put ahead is gone.
    EXPECT_EQ(n, 3u);
    EXPECT_TRUE(stream.idle());
    EXPECT_TRUE(stream.put_ahead().empty());
    EXPECT_EQ(stream.put_ahead().capacity(), std::string().capacity());

    // Nothing put ahead: a write is the next layer's own.
    auto [ec2, n2] =
        co_await stream.async_write_some(asio::buffer(std::string_view("|next")), nothrow);
    EXPECT_FALSE(ec2);
    EXPECT_EQ(n2, 5u);

    std::string got(std::string_view("ahead|own|next").size(), '\0');
    auto [ec3, n3] = co_await asio::async_read(client, asio::buffer(got), nothrow);
    EXPECT_FALSE(ec3);
    EXPECT_EQ(got, "ahead|own|next");
  });
}

TEST(GatheringStream, IsBusyWhileAWriteIsUnderWay) {
  asio::io_context io;
  auto [server, client] = connected(io);
  GatheringStream stream{beast::tcp_stream(std::move(server))};
  run(io, [&]() -> asio::awaitable<void> {
    bool seen_busy = false;
    // The check runs after the write began and before it completed.
    asio::post(io, [&] { seen_busy = !stream.idle(); });
    auto [ec, n] = co_await stream.async_write_some(asio::buffer(std::string_view("x")), nothrow);
    EXPECT_FALSE(ec);
    EXPECT_TRUE(seen_busy);
    EXPECT_TRUE(stream.idle());
    char byte;
    co_await asio::async_read(client, asio::buffer(&byte, 1), nothrow);
  });
}

TEST(GatheringStream, FramesPutAheadReachAWebSocketClientWholeAndInOrder) {
  asio::io_context io;
  auto [server, client] = connected(io);
  bws::stream<GatheringStream, false> ws{beast::tcp_stream(std::move(server))};
  // Compression is neither offered nor asked for, on either side, as in the server.
  bws::stream<beast::tcp_stream, false> peer{beast::tcp_stream(std::move(client))};
  // Payloads at every boundary of the frame header's length field (7 bits, 16 bits, 64 bits).
  std::vector<std::string> payloads;
  for (std::size_t size : {0, 1, 125, 126, 127, 65535, 65536, 70000})
    payloads.push_back(std::string(size, static_cast<char>('a' + payloads.size())));
  payloads.push_back("last, written by the WebSocket layer itself");

  run(io, [&]() -> asio::awaitable<void> {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto [ec] = co_await peer.async_handshake("localhost", "/", nothrow);
          EXPECT_FALSE(ec);
        },
        asio::detached);
    auto [accepted] = co_await ws.async_accept(nothrow);
    EXPECT_FALSE(accepted);
    ws.text(true);
    EXPECT_TRUE(ws.next_layer().idle());
    for (std::size_t i = 0; i + 1 < payloads.size(); ++i)
      append_text_frame(ws.next_layer().put_ahead(), payloads[i]);
    auto [written, n] = co_await ws.async_write(asio::buffer(payloads.back()), nothrow);
    EXPECT_FALSE(written);
    EXPECT_EQ(n, payloads.back().size());
    for (const std::string& expected : payloads) {
      beast::flat_buffer buffer;
      auto [ec, size] = co_await peer.async_read(buffer, nothrow);
      EXPECT_FALSE(ec) << ec.message();
      if (ec) break;
      EXPECT_TRUE(peer.got_text());
      EXPECT_EQ(beast::buffers_to_string(buffer.data()), expected);
    }
  });
}

}  // namespace
}  // namespace platform::http::internal
