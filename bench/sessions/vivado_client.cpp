// A minimal WebSocket client for the Vivado session benchmarks (built by vivado_flood.sh and
// vivado_rss.sh with the system compiler; no library of the agent is needed):
//   vivado_client flood PORT LINES   one session; times `flood LINES` from the request to its
//                                    response and prints "CHUNKS SECONDS" (one chunk a line)
//   vivado_client idle PORT COUNT    opens COUNT sessions, prints "ready" once every Vivado is
//                                    ready, waits for a line on standard input, then closes them
//                                    all and prints "closed" once every session has ended
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

[[noreturn]] void die(const std::string& what) {
  std::cerr << "vivado_client: " << what << "\n";
  std::exit(1);
}

class Client {
 public:
  explicit Client(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
      die("cannot connect");
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    send_all(
        "GET /environment/bench/vivado/session HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        "Upgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    for (;;) {
      auto end = buffer_.find("\r\n\r\n", start_);
      if (end != std::string::npos) {
        if (buffer_.compare(0, 12, "HTTP/1.1 101") != 0) die("no upgrade: " + buffer_);
        start_ = end + 4;
        break;
      }
      if (!fill()) die("no answer to the upgrade");
    }
  }
  ~Client() { ::close(fd_); }

  /// The next frame's opcode and payload; opcode 0 when the connection ended.
  std::pair<int, std::string_view> frame() {
    for (;;) {
      const std::size_t have = buffer_.size() - start_;
      if (have >= 2) {
        const auto* p = reinterpret_cast<const unsigned char*>(buffer_.data() + start_);
        std::size_t header = 2;
        std::uint64_t length = p[1] & 0x7f;
        if (length == 126) {
          header = 4;
          if (have >= 4) length = (std::uint64_t(p[2]) << 8) | p[3];
        } else if (length == 127) {
          header = 10;
          if (have >= 10) {
            length = 0;
            for (int i = 2; i < 10; ++i) length = (length << 8) | p[i];
          }
        }
        if (have >= header && have >= header + length) {
          const int opcode = p[0] & 0x0f;
          std::string_view payload(buffer_.data() + start_ + header, length);
          start_ += header + length;
          return {opcode, payload};
        }
      }
      if (!fill()) return {0, {}};
    }
  }

  /// Sends one masked frame.
  void send_frame(int opcode, std::string_view payload) {
    std::string out;
    out += static_cast<char>(0x80 | opcode);
    if (payload.size() < 126) {
      out += static_cast<char>(0x80 | payload.size());
    } else {
      out += static_cast<char>(0x80 | 126);
      out += static_cast<char>(payload.size() >> 8);
      out += static_cast<char>(payload.size() & 0xff);
    }
    const char key[4] = {0x11, 0x22, 0x33, 0x44};
    out.append(key, 4);
    for (std::size_t i = 0; i < payload.size(); ++i)
      out += static_cast<char>(payload[i] ^ key[i % 4]);
    send_all(out);
  }

  /// Reads until the note "vivado is ready"; dies on anything else but notes.
  void wait_ready() {
    for (;;) {
      auto [opcode, payload] = frame();
      if (opcode != 1) die("the session ended before vivado was ready");
      if (payload.find("\"vivado is ready\"") != std::string_view::npos) return;
      if (!payload.starts_with("{\"event\":\"note\"")) die(std::string(payload));
    }
  }

  /// Sends a Close, answers the agent's and reads to the end of the connection.
  void leave() {
    send_frame(8, "");
    for (;;) {
      auto [opcode, payload] = frame();
      if (opcode == 0) return;
    }
  }

 private:
  bool fill() {
    if (start_ > (1u << 20)) {
      buffer_.erase(0, start_);
      start_ = 0;
    }
    char chunk[1 << 16];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
  void send_all(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) die("cannot send");
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  int fd_ = -1;
  std::string buffer_;
  std::size_t start_ = 0;
};

/// `tcl` is the Tcl text as it goes inside a JSON string.
int flood(int port, long lines, const std::string& tcl) {
  Client client(port);
  client.wait_ready();
  const auto start = std::chrono::steady_clock::now();
  client.send_frame(
      1, "{\"op\":\"run\",\"request\":{\"id\":1,\"op\":\"eval\",\"tcl\":\"" + tcl + "\"}}");
  long chunks = 0;
  for (;;) {
    auto [opcode, payload] = client.frame();
    if (opcode != 1) die("the session ended during the flood");
    if (payload.starts_with("{\"event\":\"chunk\"")) {
      ++chunks;
      continue;
    }
    if (payload.starts_with("{\"event\":\"response\"")) break;
    die(std::string(payload));
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Plain lines still on their way through the terminal when the answer comes are not relayed
  // (only messages are, between requests): the rate counts what arrived.
  std::printf("%ld %.6f\n", chunks, seconds);
  client.leave();
  return 0;
}

int idle(int port, int count) {
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < count; ++i) clients.push_back(std::make_unique<Client>(port));
  for (auto& client : clients) client->wait_ready();
  std::printf("ready\n");
  std::fflush(stdout);
  std::string line;
  std::getline(std::cin, line);
  for (auto& client : clients) client->send_frame(8, "");
  for (auto& client : clients) client->leave();
  std::printf("closed\n");
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) die("usage: vivado_client flood|puts|idle PORT N");
  const std::string mode = argv[1];
  const int port = std::atoi(argv[2]);
  const std::string n = std::to_string(std::atol(argv[3]));
  // `flood` prints on Vivado's terminal; `puts` is Tcl printing, which the shim sends on its
  // socket.
  if (mode == "flood") return flood(port, std::atol(argv[3]), "flood " + n);
  if (mode == "puts") {
    return flood(
        port, std::atol(argv[3]),
        "for {set i 1} {$i <= " + n + "} {incr i} {puts \\\"flood line $i of " + n + "\\\"}");
  }
  if (mode == "idle") return idle(port, std::atoi(argv[3]));
  die("unknown mode " + mode);
}
