// File: platform/text/unicode.hpp
// Unicode white space on UTF-8 text: the White_Space property, and trimming by it; checking,
// repairing and cutting UTF-8 text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform::text {

/// True when `c` has the Unicode White_Space property (ASCII blanks, NEL, NBSP, the
/// typographic spaces, the line and paragraph separators, the ideographic space, ...).
bool is_unicode_white_space(char32_t c);

/// `text` without leading and trailing Unicode white space. Bytes that are not valid UTF-8 are
/// never white space, so trimming stops at them.
std::string_view trim_unicode_white_space(std::string_view text);

/// True when `bytes` is well-formed UTF-8 (no overlong forms, surrogates or values above
/// U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

/// `bytes` as UTF-8 text, each ill-formed sequence replaced by U+FFFD following the Unicode
/// Standard's "substitution of maximal subparts" (so a truncated three-byte character gives one
/// replacement character, a stray continuation byte one each).
std::string to_utf8_lossy(std::string_view bytes);

/// Full Unicode lower case of UTF-8 text (locale-independent, as Rust's `to_lowercase`).
std::string to_lowercase(std::string_view text);

/// Appends `ch` as UTF-8 (one to four bytes). `ch` is taken as it is: a caller that reads code
/// points from outside input checks them first (a surrogate or a value past U+10FFFF is encoded
/// as the bit pattern says, which no UTF-8 reader accepts).
void append_utf8(std::string& out, char32_t ch);

/// The code points of `bytes`, each ill-formed sequence read as U+FFFD as `to_utf8_lossy` does.
std::u32string decode_utf8_lossy(std::string_view bytes);

/// True for a byte that continues a UTF-8 character (10xxxxxx) rather than starting one.
constexpr bool continues_utf8_character(char byte) {
  return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
}

/// How much of `text` to keep to keep at most `most` bytes without ending inside a character:
/// `most` (or the whole text when shorter), less a character that the cut would leave short.
/// Bytes that are not UTF-8 count as characters of their own, so at most three bytes are given
/// back, and a text of whole characters that fits is kept whole.
std::size_t utf8_prefix_length(std::string_view text, std::size_t most);

/// `bytes` read as ISO 8859-1 (each byte the code point of its value), as UTF-8 text.
std::string latin1_to_utf8(std::string_view bytes);

}  // namespace platform::text
