// File: trov-corla/internal/chars.hpp
// UTF-8 stepping and the Unicode character classes the corla parsers share.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace trov_corla::internal {

/// One decoded character and the number of bytes it takes.
struct Decoded {
  char32_t ch;
  std::uint32_t len;
};

/// Decodes the character at `pos` (< text.size()). A byte that does not start a well-formed UTF-8
/// sequence counts as one character U+FFFD of length 1, so stepping always moves forward and
/// never leaves the text.
Decoded decode(std::string_view text, std::size_t pos);

/// The character at `pos` as text, for messages ("found ..."); empty at the end.
std::string char_at(std::string_view text, std::size_t pos);

bool is_ascii_letter(char32_t c);
bool is_ascii_digit(char32_t c);
bool is_ascii_alnum(char32_t c);
/// Unicode Alphabetic property.
bool is_alphabetic(char32_t c);
/// Unicode general categories Nd, Nl and No.
bool is_numeric(char32_t c);
/// Unicode White_Space property.
bool is_white_space(char32_t c);

/// First character of an identifier: ASCII letter, `_` or alphabetic.
inline bool is_ident_start(char32_t c) {
  return is_ascii_letter(c) || c == U'_' || (c >= 0x80 && is_alphabetic(c));
}
/// Later characters of an identifier: ASCII letters and digits, `_`, alphabetic or numeric.
inline bool is_ident_continue(char32_t c) {
  return is_ascii_alnum(c) || c == U'_' || (c >= 0x80 && (is_alphabetic(c) || is_numeric(c)));
}

}  // namespace trov_corla::internal
