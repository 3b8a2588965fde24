// File: platform/curl/client.hpp
// A small blocking HTTP client on libcurl: JSON-style requests with a body held in memory, and
// S3 object uploads signed with AWS Signature V4 that stream an open file. Only http and https,
// redirects never followed, loopback never sent through a proxy, and limits set per request.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"

namespace platform::curl {

/// Limits of one request; a zero leaves that limit out.
struct Limits {
  /// Longest wait for the connection to be set up.
  std::chrono::milliseconds connect{0};
  /// Longest time for the whole request, answer included.
  std::chrono::milliseconds total{0};
  /// The transfer fails when it moves fewer than `low_speed_bytes` per second for `low_speed_time`.
  long low_speed_bytes = 0;
  std::chrono::seconds low_speed_time{0};
  /// Largest answer body kept; a longer one fails the request.
  std::size_t max_body = 16 << 20;
};

/// A failed request: libcurl's own text (its error buffer when it filled one). No cause.
class CurlError {
 public:
  explicit CurlError(std::string text) : text_(std::move(text)) {}
  std::string message() const { return text_; }
  const Cause* cause() const { return nullptr; }

 private:
  std::string text_;
};

/// The answer to a request: whatever status it has.
struct Response {
  long status = 0;
  /// The `Content-Type` header, empty when there was none.
  std::string content_type;
  std::string body;
};

/// A request whose body (if any) is held in memory.
struct Request {
  /// "GET", "POST", "PUT", ...
  std::string method = "GET";
  std::string url;
  /// Whole header lines, "Name: value".
  std::vector<std::string> headers{};
  std::optional<std::string> body{};
  Limits limits{};
};

/// The signing keys and scope of an S3 request.
struct SigV4 {
  std::string region;
  std::string access_key_id;
  std::string secret_access_key;
};

/// An upload of `size` bytes read from the open descriptor `fd`, from its current offset on.
struct FilePut {
  /// The object's whole URL; its path must already be encoded as S3 canonicalises it
  /// (each segment through `percent_encode`), and it must carry no query.
  std::string url;
  int fd = -1;
  std::uint64_t size = 0;
  std::string content_type;
  SigV4 signing;
  Limits limits{};
  /// When stop is requested (from any thread), the transfer ends with an error at its next progress
  /// call.
  std::stop_token stop{};
};

/// `text` percent-encoded for one path segment or query value, the way S3 canonicalises a path
/// segment: every byte other than the
/// unreserved characters (A-Z, a-z, 0-9, "-", "_", ".", "~") as "%XX" in upper-case hex.
std::string percent_encode(std::string_view text);

/// One libcurl handle; it keeps its connections between requests, so a run of requests to one
/// server uses one connection. Blocking; use it from one thread at a time.
class Client {
 public:
  Client();
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  ~Client();

  /// Sends `request` and reads the whole answer. Fails only when no answer arrived (or the URL is
  /// refused: a scheme other than http or https, a malformed URL).
  std::expected<Response, CurlError> perform(const Request& request);

  /// Sends a signed PUT that streams the file; the payload is sent unsigned (as S3 allows), so the
  /// file is read only once. Fails only when no answer arrived.
  std::expected<Response, CurlError> put_file(const FilePut& put);

 private:
  struct Handle;
  std::unique_ptr<Handle> handle_;
};

}  // namespace platform::curl
