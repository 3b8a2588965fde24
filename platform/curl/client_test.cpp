// File: platform/curl/client_test.cpp
// The client against a small scripted HTTP server on a loopback port: what reaches the server,
// which answers come back, and which requests fail without an answer.
#include "platform/curl/client.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "platform/fs/test_tree.hpp"

namespace {

using platform::curl::Client;
using platform::curl::FilePut;
using platform::curl::Limits;
using platform::curl::Request;

/// Serves one connection on a loopback port: reads one request (answering "100 Continue" when
/// asked), keeps it, then sends `answer` (or nothing and holds the connection while `hang`).
class OneShotServer {
 public:
  // The port stays 0 in the zeroed address, so the kernel picks a free one and getsockname tells
  // which. The socket listens before the thread starts, so a client can connect as soon as the
  // constructor returns, even if `serve` has not reached accept4 yet.
  explicit OneShotServer(std::string answer, bool hang = false)
      : answer_(std::move(answer)), hang_(hang) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener_, 4), 0);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // Setting `done_` releases a `serve` that hangs on purpose, and the shutdown wakes one still
  // waiting in accept4. The listener is closed after the join, so the thread cannot use a
  // descriptor number that has been given to something else.
  ~OneShotServer() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    wake_.notify_all();
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }

  std::string url(std::string_view path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  /// The request as received: head and body.
  std::string request() {
    // Blocks until `serve` has stored a request, so a client must connect or this waits forever.
    std::unique_lock lock(mutex_);
    wake_.wait(lock, [&] { return received_; });
    return request_;
  }

 private:
  void serve() {
    const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) return;
    std::string data;
    char buffer[65536];
    std::size_t head_end = std::string::npos;
    std::size_t length = 0;
    bool continued = false;
    for (;;) {
      // The request is complete once the head, its four-byte blank-line ending and `length` body
      // bytes are in. With a head of 100 bytes and a body of 7, that is 111 bytes.
      if (head_end != std::string::npos && data.size() >= head_end + 4 + length) break;
      // A client that sent this header holds its body back for a while; the go-ahead brings it at
      // once. `continued` keeps the reply from being sent again on later rounds.
      if (head_end != std::string::npos && !continued &&
          data.find("Expect: 100-continue") != std::string::npos) {
        continued = true;
        const std::string go = "HTTP/1.1 100 Continue\r\n\r\n";
        (void)::write(connection, go.data(), go.size());
      }
      const ssize_t got = ::read(connection, buffer, sizeof buffer);
      // The client closed early or the read failed: what has arrived so far is still stored, so
      // `request` does not hang.
      if (got <= 0) break;
      data.append(buffer, static_cast<std::size_t>(got));
      if (head_end == std::string::npos) {
        head_end = data.find("\r\n\r\n");
        if (head_end == std::string::npos) continue;
        const auto at = data.find("Content-Length: ");
        // 16 is the length of "Content-Length: ". A match beyond `head_end` is body text and is
        // ignored; without the header `length` stays 0 and the request ends with its head.
        if (at != std::string::npos && at < head_end) length = std::stoul(data.substr(at + 16));
      }
    }
    {
      // Stored before the answer goes out, so a test that has its response finds the request
      // ready.
      std::lock_guard lock(mutex_);
      request_ = data;
      received_ = true;
    }
    wake_.notify_all();
    if (hang_) {
      // Keeps the connection open and silent until the destructor runs; closing it would end the
      // client's wait early.
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return done_; });
    } else {
      (void)::write(connection, answer_.data(), answer_.size());
    }
    ::close(connection);
  }

  std::string answer_;
  bool hang_;
  int listener_ = -1;
  int port_ = 0;
  // Started in the constructor's body, not its initialiser list, because `serve` uses members
  // declared below this one.
  std::thread thread_;
  // Guards `received_`, `done_` and `request_`, which the test's threads share with `serve`.
  std::mutex mutex_;
  std::condition_variable wake_;
  bool received_ = false;
  bool done_ = false;
  std::string request_;
};

// An empty `type` leaves the Content-Type header out. "Connection: close" matches the server,
// which closes after one answer.
std::string answer(int status, std::string_view type, std::string_view body) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " X\r\n";
  if (!type.empty()) out += "Content-Type: " + std::string(type) + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  out += body;
  return out;
}

TEST(CurlClient, PostSendsHeadersAndBodyAndReadsAnyStatus) {
  OneShotServer server(answer(409, "text/plain; charset=iso-8859-1", "taken"));
  Client client;
  auto response = client.perform({.method = "POST",
                                  .url = server.url("/v2/CreateBucket"),
                                  .headers = {"Authorization: Bearer t0k", "Content-Type: x/y"},
                                  .body = R"({"a":1})",
                                  .limits = {}});
  // A 409 is still an answer: `perform` gives an error only when none arrived.
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->status, 409);
  EXPECT_EQ(response->content_type, "text/plain; charset=iso-8859-1");
  EXPECT_EQ(response->body, "taken");
  const std::string request = server.request();
  EXPECT_TRUE(request.starts_with("POST /v2/CreateBucket HTTP/1.1\r\n")) << request;
  EXPECT_NE(request.find("Authorization: Bearer t0k\r\n"), std::string::npos);
  EXPECT_NE(request.find("Content-Type: x/y\r\n"), std::string::npos);
  // The client adds a bare "Expect:" line, which tells libcurl to leave the header out.
  EXPECT_EQ(request.find("Expect:"), std::string::npos);
  EXPECT_TRUE(request.ends_with("\r\n\r\n{\"a\":1}"));
}

// The target is another port, so a followed redirect could not come back as this 301.
TEST(CurlClient, RedirectsAreAnswersNotFollowed) {
  OneShotServer server(
      "HTTP/1.1 301 Moved\r\nLocation: http://127.0.0.1:1/\r\n"
      "Content-Length: 0\r\nConnection: close\r\n\r\n");
  Client client;
  auto response = client.perform({.url = server.url(), .limits = {}});
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->status, 301);
}

TEST(CurlClient, RefusesWhatIsNotHttp) {
  platform::fs::testing::TempDir dir;
  Client client;
  for (const std::string& url : {"file://" + (dir / "x").string(), std::string("ftp://127.0.0.1/x"),
                                 std::string("gopher://127.0.0.1/x"), std::string("::")}) {
    auto response = client.perform({.method = "PUT", .url = url, .body = "data", .limits = {}});
    EXPECT_FALSE(response) << url;
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "x"));
}

TEST(CurlClient, ARefusedConnectionIsAnError) {
  int port = 0;
  {
    OneShotServer closed(answer(200, "", ""));
    port = std::stoi(closed.url().substr(17));
    // Uses up the server's one connection, so its thread finishes; leaving the block then closes
    // the listener and nothing listens on `port`.
    Client warmup;
    (void)warmup.perform({.url = closed.url(), .limits = {}});
  }
  Client client;
  auto response =
      client.perform({.url = "http://127.0.0.1:" + std::to_string(port) + "/", .limits = {}});
  ASSERT_FALSE(response);
  // Matches both "Connect" and "connect", as libcurl's wording varies.
  EXPECT_NE(response.error().message().find("onnect"), std::string::npos)
      << response.error().message();
}

TEST(CurlClient, AStalledAnswerFailsAtTheLowSpeedLimit) {
  OneShotServer server("", /*hang=*/true);
  Client client;
  const auto started = std::chrono::steady_clock::now();
  // No total limit is set, so only the low-speed limit can end this transfer. The bound of 30
  // seconds is loose on purpose: it tells an early end from a hang without failing on a slow
  // machine.
  auto response = client.perform(
      {.url = server.url(),
       .limits = {.low_speed_bytes = 1024, .low_speed_time = std::chrono::seconds(1)}});
  ASSERT_FALSE(response);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
}

TEST(CurlClient, PutStreamsTheFileAndSignsForS3) {
  platform::fs::testing::TempDir dir;
  std::string content;
  // More than the server's 65536-byte buffer, so the body takes several reads; the running
  // alphabet makes lost or swapped pieces show in the comparison.
  for (int i = 0; i < 300000; ++i) content += static_cast<char>('a' + i % 26);
  platform::fs::testing::write_file(dir / "f", content);
  const int fd = ::open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  OneShotServer server(answer(200, "", ""));
  Client client;
  auto response = client.put_file({.url = server.url("/bucket/a%20b"),
                                   .fd = fd,
                                   .size = content.size(),
                                   .content_type = "application/octet-stream",
                                   .signing = {"garage", "GKid", "sekrit"},
                                   .limits = {},
                                   .stop = {}});
  ::close(fd);
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->status, 200);
  const std::string request = server.request();
  const std::string head = request.substr(0, request.find("\r\n\r\n"));
  EXPECT_TRUE(head.starts_with("PUT /bucket/a%20b HTTP/1.1\r\n")) << head;
  EXPECT_NE(head.find("x-amz-content-sha256: UNSIGNED-PAYLOAD"), std::string::npos) << head;
  EXPECT_NE(head.find("Authorization: AWS4-HMAC-SHA256 Credential=GKid/"), std::string::npos);
  // The signing date stands between the key id and the region, so the credential is checked in two
  // parts.
  EXPECT_NE(head.find("/garage/s3/aws4_request"), std::string::npos) << head;
  // The secret key goes into computing the signature and must not appear in the request itself.
  EXPECT_EQ(head.find("sekrit"), std::string::npos);
  EXPECT_EQ(request.substr(request.find("\r\n\r\n") + 4), content);
}

// libcurl would resolve "." and ".." segments, sending the object to another path (another
// bucket, even) than the one built and logged.
TEST(CurlClient, APathGoesOutExactlyAsBuilt) {
  platform::fs::testing::TempDir dir;
  platform::fs::testing::write_file(dir / "f", "x");
  for (const std::string path : {"/../image/k", "/b/./k", "/b/../k"}) {
    // Each path needs its own descriptor and server: an upload reads from the current offset,
    // which the previous one left at the end, and a server takes one connection.
    const int fd = ::open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    OneShotServer server(answer(200, "", ""));
    Client client;
    auto response = client.put_file({.url = server.url(path),
                                     .fd = fd,
                                     .size = 1,
                                     .content_type = "application/octet-stream",
                                     .signing = {"r", "a", "s"},
                                     .limits = {},
                                     .stop = {}});
    ::close(fd);
    ASSERT_TRUE(response) << response.error().message();
    EXPECT_TRUE(server.request().starts_with("PUT " + path + " HTTP/1.1\r\n")) << path;
  }
}

TEST(CurlClient, AStopRequestEndsAStalledUpload) {
  platform::fs::testing::TempDir dir;
  platform::fs::testing::write_file(dir / "f", "tiny");
  const int fd = ::open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC);
  OneShotServer server("", /*hang=*/true);
  std::stop_source stop;
  // Waits until the server holds the whole upload, so the stop arrives while the client is waiting
  // for an answer. No limit is set, so without the stop `put_file` would not return.
  std::thread stopper([&] {
    (void)server.request();
    stop.request_stop();
  });
  Client client;
  auto response = client.put_file({.url = server.url("/b/k"),
                                   .fd = fd,
                                   .size = 4,
                                   .content_type = "application/octet-stream",
                                   .signing = {"r", "a", "s"},
                                   .limits = {},
                                   .stop = stop.get_token()});
  // The thread uses `server` and `stop`, so it must end before they are destroyed.
  stopper.join();
  ::close(fd);
  EXPECT_FALSE(response);
}

TEST(CurlClient, PathSegmentsAreEncodedAsS3CanonicalisesThem) {
  // "/" is encoded too, so a path must be passed segment by segment. Bytes are encoded one by one:
  // the two UTF-8 bytes C3 A9 give "%C3%A9".
  const std::pair<std::string, std::string> cases[] = {
      {"plain-name_1.pdi~", "plain-name_1.pdi~"},
      {"a b", "a%20b"},
      {"a+b", "a%2Bb"},
      {"100%", "100%25"},
      {"x/y", "x%2Fy"},
      {"\xC3\xA9t\xC3\xA9", "%C3%A9t%C3%A9"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(platform::curl::percent_encode(in), out) << in;
}

}  // namespace
