// File: api-types/internal/white_space.cpp
#include "api-types/internal/white_space.hpp"

#include <cstddef>
#include <cstdint>

namespace trov_api_types_versions::v1::internal {

namespace {

/// Decodes the code point starting at `at` and its length in bytes. Bytes that do not form UTF-8
/// are taken one at a time and never count as white space.
char32_t decode_at(std::string_view text, std::size_t at, std::size_t& length) {
  // Plain char may be signed, and then a byte such as 0xC2 would be negative and pass the ASCII
  // test below; the cast prevents that.
  auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(text[k]); };
  std::uint8_t b = byte(at);
  length = 1;
  if (b < 0x80) return b;
  std::size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
  // A stray continuation byte or a sequence cut off by the end of the text leaves length at 1, so
  // the callers advance by one byte and never read past the end.
  if (len == 0 || at + len > text.size()) return 0xFFFD;
  // Drops the length bits of the lead byte: for C2 A0, len is 2, the mask is 0x1F, and 2 << 6 |
  // 0x20 gives 0xA0.
  char32_t c = b & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    if ((byte(at + k) & 0xC0) != 0x80) return 0xFFFD;
    c = (c << 6) | (byte(at + k) & 0x3F);
  }
  length = len;
  return c;
}

}  // namespace

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool seen = false;
  for (std::size_t at = 0, len = 0; at < text.size(); at += len) {
    char32_t c = decode_at(text, at, len);
    if (is_white_space(c)) continue;
    if (!seen) begin = at;
    seen = true;
    // Moves past the latest character that is not white space, so inner spaces stay: " a b " gives
    // begin 1, end 4 and "a b".
    end = at + len;
  }
  return seen ? text.substr(begin, end - begin) : std::string_view{};
}

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  bool in_piece = false;
  for (std::size_t at = 0, len = 0; at < text.size(); at += len) {
    char32_t c = decode_at(text, at, len);
    if (is_white_space(c)) {
      // The pieces are views into text and are valid only as long as its characters are.
      if (in_piece) pieces.push_back(text.substr(start, at - start));
      in_piece = false;
    } else if (!in_piece) {
      start = at;
      in_piece = true;
    }
  }
  if (in_piece) pieces.push_back(text.substr(start));
  return pieces;
}

}  // namespace trov_api_types_versions::v1::internal
