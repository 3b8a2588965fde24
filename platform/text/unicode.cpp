// File: platform/text/unicode.cpp
#include "platform/text/unicode.hpp"

#include <unicode/uchar.h>

namespace platform::text {

namespace {

// Every White_Space character lies below U+3001 and takes at most three UTF-8 bytes; a
// longer or malformed sequence is simply "not white space" (`len` 0).
char32_t decode_forward(std::string_view s, std::size_t& len) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  len = 0;
  if (s.empty()) return 0;
  len = 1;
  if (b(0) < 0x80) return b(0);
  if ((b(0) & 0xE0) == 0xC0 && s.size() >= 2 && (b(1) & 0xC0) == 0x80) {
    len = 2;
    return (char32_t(b(0) & 0x1F) << 6) | (b(1) & 0x3F);
  }
  if ((b(0) & 0xF0) == 0xE0 && s.size() >= 3 && (b(1) & 0xC0) == 0x80 && (b(2) & 0xC0) == 0x80) {
    len = 3;
    return (char32_t(b(0) & 0x0F) << 12) | (char32_t(b(1) & 0x3F) << 6) | (b(2) & 0x3F);
  }
  len = 0;
  return 0xFFFD;
}

// Length of the white-space character that ends `s`, or 0 when it does not end in one.
std::size_t trailing_white_space(std::string_view s) {
  for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    std::string_view tail = s.substr(s.size() - n);
    std::size_t len = 0;
    char32_t c = decode_forward(tail, len);
    if (len == n) return is_unicode_white_space(c) ? n : 0;
  }
  return 0;
}

}  // namespace

bool is_unicode_white_space(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

std::string_view trim_unicode_white_space(std::string_view text) {
  while (!text.empty()) {
    std::size_t len = 0;
    char32_t c = decode_forward(text, len);
    if (len == 0 || !is_unicode_white_space(c)) break;
    text.remove_prefix(len);
  }
  while (!text.empty()) {
    std::size_t n = trailing_white_space(text);
    if (n == 0) break;
    text.remove_suffix(n);
  }
  return text;
}

}  // namespace platform::text
