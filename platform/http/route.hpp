// File: platform/http/route.hpp
// Path templates such as "/environment/{environment}/sync/blob/{digest}": parsing, matching a
// request path, and the variable names a template declares.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/error.hpp"
#include "platform/http/message.hpp"

namespace platform::http {

/// A parsed path template. Segments are literal text or one whole-segment variable `{name}`.
class PathTemplate {
 public:
  /// Parses `text`; refuses a template that does not start with "/", an empty or repeated
  /// variable name, or a segment that mixes text and a variable.
  static std::expected<PathTemplate, ApiError> parse(std::string_view text);

  /// The variables of `path` when it matches (percent-escapes in variable segments decoded),
  /// else nothing. A variable never matches an empty segment.
  std::optional<PathVars> match(std::string_view path) const;

  const std::string& text() const { return text_; }
  /// Variable names in the order they appear.
  std::vector<std::string> variables() const;

 private:
  struct Segment {
    std::string text;
    bool variable = false;
  };
  std::string text_;
  std::vector<Segment> segments_;
};

/// Decodes %XX escapes; nothing when an escape is malformed.
std::optional<std::string> percent_decode(std::string_view text);

}  // namespace platform::http
