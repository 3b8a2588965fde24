/*
 * Speaks HTTP/1.1 and WebSocket framing over one blocking TCP socket, leaving protocol choices to
 * the caller. Incoming bytes go from `fill` into `pending_`, and the response and frame readers
 * take them from there, so bytes that arrive early wait for the next read. Because both readers
 * share that buffer, frames sent right behind a handshake answer are not lost. The free functions
 * build the request and frame bytes, valid or deliberately broken, that a connection then sends.
 */
#include "tests/support/raw_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace test_support {

Connection::Connection(std::uint16_t port, int receive_timeout_s) {
  // Close-on-exec keeps a program started meanwhile from inheriting the socket, which would hold
  // the connection open after this side closes it.
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Whole seconds; 0 would switch the time-out off and let a wait last for ever.
  timeval timeout{receive_timeout_s, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  // A server that stops reading without closing must not hold a sending test for ever either.
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
}

Connection::~Connection() {
  if (fd_ >= 0) ::close(fd_);
}

std::size_t Connection::send(std::string_view bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE and
    // end the test process.
    auto n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // The server closed early; the test reads what it answered.
    sent += static_cast<std::size_t>(n);
  }
  return sent;
}

void Connection::compact() {
  pending_.erase(0, consumed_);
  consumed_ = 0;
}

bool Connection::fill() {
  // Bytes are taken from the front by moving a cursor; they are dropped here, once per read, so
  // that a long stream of small frames costs no copy of the buffer per frame.
  compact();
  char buffer[65536];
  auto n = ::recv(fd_, buffer, sizeof buffer, 0);
  // Tells silence apart from a close, which `at_end` relies on. The flag is never cleared, so
  // after one time-out `at_end` stays false.
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) timed_out_ = true;
  if (n <= 0) return false;
  pending_.append(buffer, static_cast<std::size_t>(n));
  return true;
}

std::optional<RawResponse> Connection::read_response() {
  // Moves the first unread byte to index 0, since the search and the erase below ignore
  // `consumed_`.
  compact();
  std::size_t end;
  while ((end = pending_.find("\r\n\r\n")) == std::string::npos)
    if (!fill()) return std::nullopt;
  std::string head = pending_.substr(0, end);
  pending_.erase(0, end + 4);
  RawResponse response;
  auto line_end = head.find("\r\n");
  std::string status_line = head.substr(0, line_end);
  // The code sits at a fixed offset: in "HTTP/1.1 200 OK" the three characters from index 9 are
  // "200".
  response.status = static_cast<unsigned>(std::stoul(status_line.substr(9, 3)));
  std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    auto next = head.find("\r\n", pos);
    if (next == std::string::npos) next = head.size();
    std::string line = head.substr(pos, next - pos);
    auto colon = line.find(':');
    std::string name = line.substr(0, colon);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    // A repeated header keeps its last value only.
    response.headers[name] = value;
    pos = next + 2;
  }
  // These answers have no body. After a 101, whatever follows is already WebSocket frames and must
  // stay in `pending_` for `read_frame`.
  if (response.status / 100 == 1 || response.status == 204) return response;
  // A missing Content-Length counts as 0, giving an empty body.
  auto length = std::stoull(
      response.header("content-length").empty() ? "0" : response.header("content-length"));
  response.body = read_bytes(length);
  return response;
}

std::string Connection::read_bytes(std::size_t n) {
  // `consumed_` never exceeds the buffer size, so the subtraction cannot wrap.
  while (pending_.size() - consumed_ < n)
    if (!fill()) break;
  std::string out = pending_.substr(consumed_, std::min(n, pending_.size() - consumed_));
  consumed_ += out.size();
  return out;
}

// The order matters: unread bytes answer at once, and only an empty buffer leads to a blocking
// read, whose time-out is then checked.
bool Connection::at_end() { return pending_.size() == consumed_ && !fill() && !timed_out_; }

std::optional<std::uint16_t> Connection::Frame::close_code() const {
  if (payload.size() < 2) return std::nullopt;
  // Big-endian, so 0x03 0xe8 gives 1000. The casts stop a signed `char` such as 0xe8 from
  // extending its sign into the high byte.
  return static_cast<std::uint16_t>((static_cast<unsigned char>(payload[0]) << 8) |
                                    static_cast<unsigned char>(payload[1]));
}

std::optional<Connection::Frame> Connection::read_frame() {
  std::string head = read_bytes(2);
  if (head.size() < 2) return std::nullopt;
  Frame frame;
  frame.fin = (static_cast<unsigned char>(head[0]) & 0x80) != 0;
  frame.opcode = static_cast<std::uint8_t>(head[0] & 0x0f);
  const bool masked = (static_cast<unsigned char>(head[1]) & 0x80) != 0;
  frame.masked = masked;
  std::uint64_t length = static_cast<unsigned char>(head[1]) & 0x7f;
  // Lengths up to 125 stand in the header itself; 126 announces two further bytes and 127 eight,
  // most significant first. The bytes 0x01 0x2c thus give 300.
  if (length >= 126) {
    const std::size_t bytes = length == 126 ? 2 : 8;
    std::string extended = read_bytes(bytes);
    if (extended.size() < bytes) return std::nullopt;
    length = 0;
    for (char c : extended) length = (length << 8) | static_cast<unsigned char>(c);
  }
  std::string mask = masked ? read_bytes(4) : std::string();
  frame.payload = read_bytes(length);
  if (frame.payload.size() < length) return std::nullopt;
  if (masked)
    for (std::size_t i = 0; i < frame.payload.size(); ++i) frame.payload[i] ^= mask[i % 4];
  return frame;
}

std::optional<Connection::Frame> Connection::read_frame_answering_pings() {
  for (;;) {
    auto frame = read_frame();
    // The end of the connection and a time-out also leave here, as an empty result.
    if (!frame || frame->opcode != opcode::ping) return frame;
    send_frame(opcode::pong, frame->payload);
  }
}

void Connection::send_frame(std::uint8_t opcode, std::string_view payload, bool masked, bool fin) {
  send(websocket_frame(opcode, payload, masked, fin));
}

std::optional<RawResponse> Connection::upgrade(std::string_view target) {
  send(websocket_request(target));
  return read_response();
}

std::string websocket_frame(std::uint8_t opcode, std::string_view payload, bool masked, bool fin) {
  std::string out;
  out += static_cast<char>((fin ? 0x80 : 0) | (opcode & 0x0f));
  const char mask_bit = masked ? static_cast<char>(0x80) : 0;
  // 126 and 127 are markers for the longer forms, so 125 is the largest length that fits here. A
  // payload of 300 bytes is written as 126, 0x01, 0x2c.
  if (payload.size() < 126) {
    out += static_cast<char>(mask_bit | static_cast<char>(payload.size()));
  } else if (payload.size() <= 0xffff) {
    out += static_cast<char>(mask_bit | 126);
    out += static_cast<char>(payload.size() >> 8);
    out += static_cast<char>(payload.size() & 0xff);
  } else {
    out += static_cast<char>(mask_bit | 127);
    for (int shift = 56; shift >= 0; shift -= 8)
      out += static_cast<char>((static_cast<std::uint64_t>(payload.size()) >> shift) & 0xff);
  }
  // A fixed, non-zero mask: the server must unmask whatever key it gets.
  const char key[4] = {0x37, 0x5a, 0x11, 0x6c};
  if (masked) out.append(key, 4);
  for (std::size_t i = 0; i < payload.size(); ++i)
    out += masked ? static_cast<char>(payload[i] ^ key[i % 4]) : payload[i];
  return out;
}

std::vector<ProtocolFault> protocol_faults(std::uint8_t oversized_opcode) {
  // 0xff is the mask bit plus the marker 127, so an eight-byte length follows. 16 MiB + 1 is
  // 0x1000001, making its last four bytes 01 00 00 01; four mask bytes then complete the header.
  std::string oversized{static_cast<char>(0x80 | oversized_opcode), static_cast<char>(0xff)};
  for (int shift = 56; shift >= 0; shift -= 8)
    oversized += static_cast<char>(((16ull << 20) + 1) >> shift & 0xff);
  oversized += std::string("\1\2\3\4", 4);
  return {{"invalid UTF-8 text", websocket_frame(0x1, "ab\xff\xfe"), 1007},
          {"an unmasked frame", websocket_frame(0x1, "hi", false), 1002},
          {"a message over 16 MiB", std::move(oversized), 1009}};
}

std::optional<RawResponse> request(std::uint16_t port, std::string_view method,
                                   std::string_view target, std::string_view body,
                                   std::vector<std::string> extra_headers) {
  Connection connection(port);
  std::string text = std::string(method) + " " + std::string(target) +
                     " HTTP/1.1\r\nHost: test\r\nConnection: close\r\n";
  for (const auto& header : extra_headers) text += header + "\r\n";
  // An empty POST or PUT still states a length of 0, so the server knows that no body follows.
  if (!body.empty() || method == "POST" || method == "PUT")
    text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  text += "\r\n";
  connection.send(text);
  // How much was sent is ignored: a server may refuse and close before taking the whole body, and
  // its answer is still read.
  connection.send(body);
  return connection.read_response();
}

std::string websocket_request(std::string_view target) {
  return "GET " + std::string(target) +
         " HTTP/1.1\r\nHost: test\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

}  // namespace test_support
