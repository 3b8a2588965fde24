#include "platform/http/testing.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "platform/async/runtime.hpp"

namespace platform::http::testing {

class CapturedLog::Sink : public platform::log::Sink {
 public:
  void write(std::string_view bytes) override {
    {
      std::lock_guard lock(mutex);
      text += bytes;
    }
    grew.notify_all();
  }
  std::mutex mutex;
  std::condition_variable grew;
  std::string text;
};

namespace {
platform::log::Format test_format() {
  platform::log::Format format;
  format.name = "test";
  format.hostname = "host";
  format.pid = 1;
  format.clock = [] { return std::chrono::system_clock::now(); };
  format.utc_offset = [](auto) { return std::optional<long>(0); };
  return format;
}
}  // namespace

CapturedLog::CapturedLog()
    : sink_(new Sink),
      logger_(std::make_shared<platform::log::Drain>(std::unique_ptr<platform::log::Sink>(sink_),
                                                     test_format())) {}

CapturedLog::~CapturedLog() = default;

std::vector<nlohmann::ordered_json> CapturedLog::records() const {
  logger_.flush();
  std::lock_guard lock(sink_->mutex);
  std::vector<nlohmann::ordered_json> out;
  std::size_t start = 0;
  while (start < sink_->text.size()) {
    auto end = sink_->text.find('\n', start);
    out.push_back(nlohmann::ordered_json::parse(sink_->text.substr(start, end - start)));
    start = end + 1;
  }
  return out;
}

std::vector<nlohmann::ordered_json> CapturedLog::records(std::string_view msg) const {
  std::vector<nlohmann::ordered_json> out;
  for (auto& record : records())
    if (record["msg"] == msg) out.push_back(record);
  return out;
}

std::vector<nlohmann::ordered_json> CapturedLog::wait_for(std::string_view msg,
                                                          std::size_t count) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    std::size_t seen;
    {
      std::lock_guard lock(sink_->mutex);
      seen = sink_->text.size();
    }
    auto found = records(msg);
    if (found.size() >= count) return found;
    // Woken by the next write; the deadline only bounds a test that would otherwise hang.
    std::unique_lock lock(sink_->mutex);
    if (!sink_->grew.wait_until(lock, deadline, [&] { return sink_->text.size() > seen; })) {
      lock.unlock();
      return records(msg);
    }
  }
}

struct TestServer::Impl {
  // As in the agent: the accepting loop apart, connections spread over loops of one thread each.
  platform::async::Runtime accepting{1};
  platform::async::Runtime runtime{2};
  std::shared_ptr<Server> server;
};

TestServer::TestServer(std::vector<BoundEndpoint> endpoints, const platform::log::Logger& log,
                       std::size_t body_limit, Timeouts timeouts)
    : impl_(std::make_unique<Impl>()) {
  ServerConfig config;
  config.timeouts = timeouts;
  config.address = "127.0.0.1";
  config.port = 0;
  config.body_limit = body_limit;
  config.connection_executors = impl_->runtime.executors();
  auto server = Server::start(impl_->accepting.executor(), config, std::move(endpoints), log);
  if (!server) throw std::runtime_error(platform::report(server.error()));
  impl_->server = *server;
  boost::asio::co_spawn(impl_->accepting.executor(), impl_->server->run(), boost::asio::detached);
  impl_->accepting.start();
  impl_->runtime.start();
}

TestServer::~TestServer() {
  impl_->server->stop();
  impl_->accepting.stop();
  impl_->runtime.stop();
  impl_->accepting.join();
  impl_->runtime.join();
}

std::uint16_t TestServer::port() const { return impl_->server->local_port(); }

Connection::Connection(std::uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval timeout{10, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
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

void Connection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;  // The server closed early; the test reads what it answered.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

bool Connection::fill() {
  char buffer[65536];
  auto n = ::recv(fd_, buffer, sizeof buffer, 0);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) timed_out_ = true;
  if (n <= 0) return false;
  pending_.append(buffer, static_cast<std::size_t>(n));
  return true;
}

std::optional<RawResponse> Connection::read_response() {
  std::size_t end;
  while ((end = pending_.find("\r\n\r\n")) == std::string::npos)
    if (!fill()) return std::nullopt;
  std::string head = pending_.substr(0, end);
  pending_.erase(0, end + 4);
  RawResponse response;
  auto line_end = head.find("\r\n");
  std::string status_line = head.substr(0, line_end);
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
    response.headers[name] = value;
    pos = next + 2;
  }
  if (response.status / 100 == 1 || response.status == 204) return response;
  auto length = std::stoull(
      response.header("content-length").empty() ? "0" : response.header("content-length"));
  response.body = read_bytes(length);
  return response;
}

std::string Connection::read_bytes(std::size_t n) {
  while (pending_.size() < n)
    if (!fill()) break;
  std::string out = pending_.substr(0, std::min(n, pending_.size()));
  pending_.erase(0, out.size());
  return out;
}

bool Connection::at_end() { return pending_.empty() && !fill() && !timed_out_; }

std::optional<std::uint16_t> Connection::Frame::close_code() const {
  if (payload.size() < 2) return std::nullopt;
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
  std::uint64_t length = static_cast<unsigned char>(head[1]) & 0x7f;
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

std::string websocket_frame(std::uint8_t opcode, std::string_view payload, bool masked, bool fin) {
  std::string out;
  out += static_cast<char>((fin ? 0x80 : 0) | (opcode & 0x0f));
  const char mask_bit = masked ? static_cast<char>(0x80) : 0;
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

std::optional<RawResponse> request(std::uint16_t port, std::string_view method,
                                   std::string_view target, std::string_view body,
                                   std::vector<std::string> extra_headers) {
  Connection connection(port);
  std::string text = std::string(method) + " " + std::string(target) +
                     " HTTP/1.1\r\nHost: test\r\nConnection: close\r\n";
  for (const auto& header : extra_headers) text += header + "\r\n";
  if (!body.empty() || method == "POST" || method == "PUT")
    text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  text += "\r\n";
  connection.send(text);
  connection.send(body);
  return connection.read_response();
}

std::string websocket_request(std::string_view target) {
  return "GET " + std::string(target) +
         " HTTP/1.1\r\nHost: test\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

}  // namespace platform::http::testing
