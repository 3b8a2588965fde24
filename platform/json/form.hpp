// File: platform/json/form.hpp
// Decoding of application/x-www-form-urlencoded text (URL query strings) into name/value pairs.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::json {

/// The pairs of a form-urlencoded text, in order. Pairs are separated by "&" (empty ones are
/// skipped); a pair's name and value are split at its first "=", and a name without "=" has the
/// empty value. "+" is read as a space and "%XY" as the byte XY; a "%" not followed by two
/// hexadecimal digits stays as it is. Bytes that are not UTF-8 become U+FFFD.
std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view text);

}  // namespace platform::json
