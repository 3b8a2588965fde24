// File: platform/json/form.cpp
#include "platform/json/form.hpp"

#include <cstdint>

#include "platform/text/unicode.hpp"

namespace platform::json {

namespace {

// Returns 0 to 15, or -1 for a character that is not a hexadecimal digit.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      bytes += ' ';
      continue;
    }
    // Both digits must lie inside the text: "%41" gives 4 * 16 + 1 = 65, "A", while a trailing
    // "%4" is copied unchanged.
    if (c == '%' && i + 2 < text.size()) {
      int high = hex_value(text[i + 1]);
      int low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        bytes += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    bytes += c;
  }
  // Repaired only once all bytes are joined, since one character may span several escapes, as in
  // "%C3%A9".
  return platform::text::to_utf8_lossy(bytes);
}

}  // namespace

// Splits before decoding, so an escaped "%26" or "%3D" stays data. "a=1&&b" gives ("a", "1") and
// ("b", "").
std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!text.empty()) {
    std::size_t amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    std::string_view name = pair.substr(0, eq);
    std::string_view value =
        eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    pairs.emplace_back(decode(name), decode(value));
  }
  return pairs;
}

}  // namespace platform::json
