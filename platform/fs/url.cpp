// File: platform/fs/url.cpp
#include "platform/fs/url.hpp"

#include <algorithm>

namespace platform::fs {

namespace {

// The authority of a URL with a scheme: the text between "://" and the first '/', '?' or '#'.
std::optional<std::pair<std::size_t, std::size_t>> authority_span(std::string_view url) {
  const auto scheme = url.find("://");
  // A leading "://" counts as no authority at all, so "://h" gets the same answer as a local path.
  if (scheme == std::string_view::npos || scheme == 0) return std::nullopt;
  const std::size_t start = scheme + 3;
  // Stopping at the first of these keeps an '@' or ':' in the path, query or fragment from being
  // read as part of the authority. With nothing after "://" the span is empty, not absent.
  std::size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  return std::pair{start, end};
}

bool scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.';
}

// Characters a registered host name may hold (RFC 3986's unreserved and sub-delims, and
// percent-encoded bytes), less those that would make the name ambiguous.
bool host_char(char c) {
  // The cast matters where char is signed: bytes from 0x80 up would be negative there and fail the
  // comparison.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~' || c == '%' || static_cast<unsigned char>(c) >= 0x80;
}

}  // namespace

std::expected<std::string, std::string> url_host(std::string_view url) {
  const auto span = authority_span(url);
  if (!span) return std::unexpected(std::string("not an absolute URL"));
  if (!std::all_of(url.begin(), url.begin() + static_cast<long>(span->first - 3), scheme_char))
    return std::unexpected(std::string("invalid scheme"));
  std::string_view authority = url.substr(span->first, span->second - span->first);
  // The last '@' ends the user information, so a password holding an unescaped '@' does not leak
  // into the host.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host;
  std::string_view rest;
  // Brackets are handled before any search for a port, since the address itself contains colons.
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos)
      return std::unexpected(std::string("unclosed IPv6 address"));
    host = authority.substr(0, close + 1);
    rest = authority.substr(close + 1);
    const std::string_view inside = host.substr(1, host.size() - 2);
    if (inside.empty() || !std::all_of(inside.begin(), inside.end(), [](char c) {
          return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') ||
                 c == ':' || c == '.';
        }))
      return std::unexpected(std::string("invalid IPv6 address"));
  } else {
    const auto colon = authority.find(':');
    host = authority.substr(0, colon);
    // The rest keeps its colon, which the port check below expects as its first character. A colon
    // with no digits after it passes.
    rest = colon == std::string_view::npos ? std::string_view() : authority.substr(colon);
    if (!std::all_of(host.begin(), host.end(), host_char))
      return std::unexpected(std::string("invalid host name"));
  }
  if (!rest.empty()) {
    // Only a port may follow the host.
    if (rest[0] != ':' ||
        !std::all_of(rest.begin() + 1, rest.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::unexpected(std::string("invalid port"));
  }
  std::string out(host);
  // Only ASCII letters change, independent of the locale; bytes of other scripts stay as they are.
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string url_without_userinfo(std::string_view url) {
  const auto span = authority_span(url);
  if (!span) return std::string(url);
  const auto at = url.substr(span->first, span->second - span->first).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, span->first)) + std::string(url.substr(span->first + at + 1));
}

}  // namespace platform::fs
