// File: platform/fs/url.cpp
#include "platform/fs/url.hpp"

#include <curl/curl.h>

#include <memory>

namespace platform::fs {

std::expected<std::string, std::string> url_host(std::string_view url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), &curl_url_cleanup);
  if (!handle) return std::unexpected(std::string("out of memory"));
  const std::string text(url);
  // Only the URL as given: no guessing of a scheme, no other schemes' defaults.
  if (CURLUcode rc = curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), 0); rc != CURLUE_OK)
    return std::unexpected(std::string(curl_url_strerror(rc)));
  char* host = nullptr;
  if (CURLUcode rc = curl_url_get(handle.get(), CURLUPART_HOST, &host, 0); rc != CURLUE_OK) {
    if (rc == CURLUE_NO_HOST) return std::string();
    return std::unexpected(std::string(curl_url_strerror(rc)));
  }
  std::string out(host);
  curl_free(host);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string url_without_userinfo(std::string_view url) {
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  const std::size_t authority = scheme + 3;
  // The authority ends at the first '/', '?' or '#' after it.
  std::size_t end = url.find_first_of("/?#", authority);
  if (end == std::string_view::npos) end = url.size();
  const std::size_t at = url.substr(authority, end - authority).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, authority)) + std::string(url.substr(authority + at + 1));
}

}  // namespace platform::fs
