/*
 * Cuts path templates and request paths at their slashes and compares them segment by segment;
 * method names and header lookup live here too. Parsing and matching share one splitter, so
 * position i means the same in both. Matching splits first and decodes afterwards, which keeps an
 * escaped slash inside its segment.
 */
#include "platform/http/route.hpp"

#include <algorithm>
#include <cctype>
#include <set>

namespace platform::http {
namespace {

// The path must be non-empty and start with "/": the first character is dropped unchecked, so both
// callers test it beforehand. A trailing slash yields one more, empty segment: "/a/" gives {"a",
// ""}. The views point into the caller's text.
std::vector<std::string_view> split_segments(std::string_view path) {
  // "/a/b" -> {"a", "b"}; "/" -> {""}.
  std::vector<std::string_view> out;
  path.remove_prefix(1);
  while (true) {
    auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string_view method_name(Method method) {
  switch (method) {
    case Method::Get:
      return "GET";
    case Method::Post:
      return "POST";
    case Method::Put:
      return "PUT";
    case Method::Delete:
      return "DELETE";
    case Method::Patch:
      return "PATCH";
    case Method::Head:
      return "HEAD";
    case Method::Options:
      return "OPTIONS";
    case Method::Other:
      break;
  }
  return "OTHER";
}

// The returned view points into `headers`, so it lasts only as long as that field stays unchanged.
std::optional<std::string_view> Request::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (std::ranges::equal(key, name, [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        }))
      return value;
  }
  return std::nullopt;
}

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Both digits must lie inside the text: "%4" has size 2, and 0 + 2 >= 2 refuses it, while
    // "%41" passes and gives 4 * 16 + 1 = 65, "A".
    if (i + 2 >= text.size()) return std::nullopt;
    int hi = hex_value(text[i + 1]);
    int lo = hex_value(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    // Output is not decoded a second time: "%2541" becomes "%41".
    i += 2;
  }
  return out;
}

std::expected<PathTemplate, ApiError> PathTemplate::parse(std::string_view text) {
  if (text.empty() || text.front() != '/')
    return std::unexpected(
        ApiError("path template '" + std::string(text) + "' does not start with '/'"));
  PathTemplate result;
  result.text_ = std::string(text);
  std::set<std::string, std::less<>> seen;
  for (auto segment : split_segments(text)) {
    bool opens = segment.find('{') != std::string_view::npos;
    bool closes = segment.find('}') != std::string_view::npos;
    if (!opens && !closes) {
      result.segments_.push_back({std::string(segment), false});
      continue;
    }
    // The size test refuses "{}"; the search between the outer braces refuses "{a}{b}", which does
    // begin and end like a variable.
    if (segment.size() < 3 || segment.front() != '{' || segment.back() != '}' ||
        segment.substr(1, segment.size() - 2).find_first_of("{}") != std::string_view::npos)
      return std::unexpected(ApiError("path template '" + std::string(text) +
                                      "' has a segment that is not one whole variable: '" +
                                      std::string(segment) + "'"));
    std::string name(segment.substr(1, segment.size() - 2));
    // `match` stores values by name with `emplace`, which would silently drop the second value of
    // a repeated name.
    if (!seen.insert(name).second)
      return std::unexpected(
          ApiError("path template '" + std::string(text) + "' repeats variable '" + name + "'"));
    result.segments_.push_back({std::move(name), true});
  }
  return result;
}

// An empty map is still a match, of a template without variables; callers must test the optional,
// not the map.
std::optional<PathVars> PathTemplate::match(std::string_view path) const {
  if (path.empty() || path.front() != '/') return std::nullopt;
  auto parts = split_segments(path);
  // Equal counts keep `segments_[i]` in range below, and mean that a variable takes exactly one
  // segment.
  if (parts.size() != segments_.size()) return std::nullopt;
  PathVars vars;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // Literal segments are decoded as well, so "/%61" matches the template "/a", and a malformed
    // escape in either kind of segment fails the match.
    auto decoded = percent_decode(parts[i]);
    if (!decoded) return std::nullopt;
    if (segments_[i].variable) {
      if (decoded->empty()) return std::nullopt;
      vars.emplace(segments_[i].text, std::move(*decoded));
    } else if (*decoded != segments_[i].text) {
      return std::nullopt;
    }
  }
  return vars;
}

std::vector<std::string> PathTemplate::variables() const {
  std::vector<std::string> out;
  for (const auto& segment : segments_)
    if (segment.variable) out.push_back(segment.text);
  return out;
}

}  // namespace platform::http
