// File: platform/curl/client.cpp
// The libcurl calls behind platform/curl/client.hpp. Every request starts from a reset handle, so
// no option of an earlier request leaks into the next; the connection cache survives the reset.
#include "platform/curl/client.hpp"

#include <curl/curl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace platform::curl {
namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

/// A header list that frees itself.
struct HeaderList {
  curl_slist* list = nullptr;
  HeaderList() = default;
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;
  ~HeaderList() { curl_slist_free_all(list); }
  void add(const std::string& line) { list = curl_slist_append(list, line.c_str()); }
};

struct Sink {
  std::string* body;
  std::size_t max;
  bool too_long = false;
};

std::size_t write_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t n = size * count;
  if (sink->body->size() + n > sink->max) {
    sink->too_long = true;
    return 0;
  }
  sink->body->append(data, n);
  return n;
}

struct Source {
  int fd;
};

std::size_t read_file(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* source = static_cast<Source*>(user);
  for (;;) {
    const ssize_t got = ::read(source->fd, buffer, size * count);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return CURL_READFUNC_ABORT;
  }
}

int check_stop(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::stop_token*>(user)->stop_requested() ? 1 : 0;
}

}  // namespace

std::string percent_encode(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                            (byte >= '0' && byte <= '9') || byte == '-' || byte == '_' ||
                            byte == '.' || byte == '~';
    if (unreserved) {
      out += c;
    } else {
      out += '%';
      out += hex[byte >> 4];
      out += hex[byte & 0xF];
    }
  }
  return out;
}

struct Client::Handle {
  CURL* easy = nullptr;
  char error[CURL_ERROR_SIZE] = {};

  Handle() {
    global_init();
    easy = curl_easy_init();
  }
  ~Handle() { curl_easy_cleanup(easy); }

  /// The options every request shares: the answer goes to `sink`, the URL's path as given, only
  /// http and https, no redirects, loopback never through a proxy, no signals from the resolver.
  void common(const std::string& url, const Limits& limits, Sink& sink) {
    curl_easy_reset(easy);
    error[0] = '\0';
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    // The path goes out exactly as the caller built it: libcurl would otherwise resolve "." and
    // ".." segments, sending the request somewhere else than the URL (and the log) says.
    curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "localhost,127.0.0.0/8,::1");
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, write_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &sink);
    if (limits.connect.count() > 0)
      curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
    if (limits.total.count() > 0)
      curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total.count()));
    if (limits.low_speed_time.count() > 0) {
      curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, limits.low_speed_bytes);
      curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME,
                       static_cast<long>(limits.low_speed_time.count()));
    }
  }

  std::expected<Response, CurlError> run(Sink& sink, Response& response) {
    const CURLcode code = curl_easy_perform(easy);
    if (sink.too_long) return std::unexpected(CurlError("the answer is larger than allowed"));
    if (code != CURLE_OK) {
      return std::unexpected(CurlError(error[0] != '\0' ? error : curl_easy_strerror(code)));
    }
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &response.status);
    char* type = nullptr;
    curl_easy_getinfo(easy, CURLINFO_CONTENT_TYPE, &type);
    if (type != nullptr) response.content_type = type;
    return std::move(response);
  }
};

Client::Client() : handle_(std::make_unique<Handle>()) {}
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

std::expected<Response, CurlError> Client::perform(const Request& request) {
  if (handle_->easy == nullptr) return std::unexpected(CurlError("libcurl could not start"));
  Response response;
  Sink sink{&response.body, request.limits.max_body};
  handle_->common(request.url, request.limits, sink);
  CURL* easy = handle_->easy;
  HeaderList headers;
  for (const std::string& line : request.headers) headers.add(line);
  if (request.method == "GET" && !request.body) {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else {
    if (request.method != "POST")
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    static const std::string empty;
    const std::string& body = request.body ? *request.body : empty;
    // libcurl keeps the pointer until the transfer ends; the request outlives `perform`.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
    // The body is sent with the header; waiting for "100 Continue" only costs time.
    headers.add("Expect:");
  }
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.list);
  return handle_->run(sink, response);
}

std::expected<Response, CurlError> Client::put_file(const FilePut& put) {
  if (handle_->easy == nullptr) return std::unexpected(CurlError("libcurl could not start"));
  Response response;
  Sink sink{&response.body, put.limits.max_body};
  handle_->common(put.url, put.limits, sink);
  CURL* easy = handle_->easy;
  Source source{put.fd};
  curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(easy, CURLOPT_READFUNCTION, read_file);
  curl_easy_setopt(easy, CURLOPT_READDATA, &source);
  curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(put.size));
  if (put.stop.stop_possible()) {
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, check_stop);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &put.stop);
  }
  const std::string scope = "aws:amz:" + put.signing.region + ":s3";
  curl_easy_setopt(easy, CURLOPT_AWS_SIGV4, scope.c_str());
  curl_easy_setopt(easy, CURLOPT_USERNAME, put.signing.access_key_id.c_str());
  curl_easy_setopt(easy, CURLOPT_PASSWORD, put.signing.secret_access_key.c_str());
  HeaderList headers;
  headers.add("Content-Type: " + put.content_type);
  // libcurl signs an empty payload unless told otherwise, and sends no payload hash at all; S3
  // needs the header and accepts an unsigned payload, which spares a second read of the file.
  headers.add("x-amz-content-sha256: UNSIGNED-PAYLOAD");
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.list);
  return handle_->run(sink, response);
}

}  // namespace platform::curl
