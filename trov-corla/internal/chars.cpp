// File: trov-corla/internal/chars.cpp
#include "trov-corla/internal/chars.hpp"

#include <unicode/uchar.h>

namespace trov_corla::internal {

// Decodes UTF-8 by hand and sorts code points into classes, with plain range checks for ASCII and
// ICU for the wider Unicode properties. `char_at` builds on `decode` to cut out one whole
// character for messages. `decode` reads its first byte unchecked, so `pos` must lie inside the
// text, while `char_at` tests for the end itself.
Decoded decode(std::string_view text, std::size_t pos) {
  const auto b0 = static_cast<unsigned char>(text[pos]);
  if (b0 < 0x80) return {b0, 1};
  std::uint32_t len = 0;
  char32_t ch = 0;
  // Smallest value that needs this many bytes; C0 80 decodes to 0, below 0x80, and is rejected as
  // overlong.
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, ch = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, ch = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, ch = b0 & 0x07, min = 0x10000;
  } else {
    return {0xFFFD, 1};
  }
  if (text.size() - pos < len) return {0xFFFD, 1};
  for (std::uint32_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(text[pos + i]);
    if ((b & 0xC0) != 0x80) return {0xFFFD, 1};
    // Each continuation byte adds six bits: C3 A9 gives 3 << 6 | 0x29 = 0xE9.
    ch = (ch << 6) | (b & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not characters.
  if (ch < min || ch > 0x10FFFF || (ch >= 0xD800 && ch <= 0xDFFF)) return {0xFFFD, 1};
  return {ch, len};
}

std::string char_at(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return {};
  const Decoded d = decode(text, pos);
  // A malformed byte is shown as the replacement character rather than copied raw.
  if (d.ch == 0xFFFD && d.len == 1) return "\xEF\xBF\xBD";
  // A genuine U+FFFD in the text has length 3 and is copied here like other characters.
  return std::string(text.substr(pos, d.len));
}

bool is_ascii_letter(char32_t c) { return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z'); }
bool is_ascii_digit(char32_t c) { return c >= U'0' && c <= U'9'; }
bool is_ascii_alnum(char32_t c) { return is_ascii_letter(c) || is_ascii_digit(c); }

bool is_alphabetic(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
}

bool is_numeric(char32_t c) {
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
      return true;
    default:
      return false;
  }
}

bool is_white_space(char32_t c) {
  if (c < 0x80) return c == U' ' || (c >= U'\t' && c <= U'\r');
  return u_isUWhiteSpace(static_cast<UChar32>(c));
}

}  // namespace trov_corla::internal
