// File: trov-lib/sim/internal/prn_parse.cpp
#include "trov-lib/sim/internal/prn_parse.hpp"

#include "platform/text/unicode.hpp"

namespace trov_lib::sim::internal {
namespace {

// The range covers tab, line feed, vertical tab, form feed and carriage return (0x09 to 0x0D). The
// parameter is unsigned so that bytes from 0x80 up compare as large values, not as negative ones.
bool ascii_blank(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Decodes the multi-byte character at the start of `text` when it is well formed; returns its
// length, 0 otherwise.
std::size_t decode(std::string_view text, char32_t& out) {
  // `text` must not be empty: its first byte is read before the length is compared with anything.
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  const unsigned char b = p[0];
  // The lead byte gives the length: 0xE2 means three bytes. ASCII and continuation bytes (0x80 to
  // 0xBF) give 0, as does a character cut off by the end of the text.
  std::size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
  if (len == 0 || len > n) return 0;
  // Keeps the payload bits of the lead byte: the mask is 0x1F, 0x0F or 0x07 for two, three or four
  // bytes. For E2 80 89 that leaves 2, and the two continuation bytes make it 0x80 and then
  // 0x2009, a thin space.
  char32_t c = b & (0x7F >> len);
  for (std::size_t i = 1; i < len; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    c = (c << 6) | (p[i] & 0x3F);
  }
  out = c;
  return len;
}

}  // namespace

std::size_t white_space_length(std::string_view text) {
  if (text.empty()) return 0;
  const auto b = static_cast<unsigned char>(text.front());
  if (b < 0x80) return ascii_blank(b) ? 1 : 0;
  char32_t c = 0;
  const std::size_t len = decode(text, c);
  // A malformed sequence gives 0 just like a visible character, so broken bytes end up as field
  // text and are not skipped.
  return len != 0 && platform::text::is_unicode_white_space(c) ? len : 0;
}

// Works in two scans, one over leading white space and one over the field. From " 1.0\t2" it
// returns "1.0" and leaves "\t2": the separator stays for the next call to skip. The returned view
// points into the caller's text, which must outlive it.
std::string_view next_field(std::string_view& rest) {
  std::size_t i = 0;
  const std::size_t n = rest.size();
  // Skip white space; ASCII is by far the common case and is decided per byte.
  while (i < n) {
    const auto b = static_cast<unsigned char>(rest[i]);
    if (b < 0x80) {
      if (!ascii_blank(b)) break;
      ++i;
      continue;
    }
    const std::size_t len = white_space_length(rest.substr(i));
    if (len == 0) break;
    i += len;
  }
  // When the first scan stopped before the end, it stopped at something that is not white space,
  // so the field has at least one byte. An empty field therefore means that the text is used up,
  // and a loop may end on it.
  std::size_t j = i;
  while (j < n) {
    const auto b = static_cast<unsigned char>(rest[j]);
    if (b < 0x80) {
      if (ascii_blank(b)) break;
      ++j;
      continue;
    }
    if (white_space_length(rest.substr(j)) != 0) break;
    // One byte is enough even inside a longer character: its continuation bytes decode to length
    // 0, so they never count as white space and the scan walks through them. Malformed bytes are
    // passed the same way.
    ++j;
  }
  std::string_view field = rest.substr(i, j - i);
  rest.remove_prefix(j);
  return field;
}

std::string_view trim(std::string_view text) {
  return platform::text::trim_unicode_white_space(text);
}

}  // namespace trov_lib::sim::internal
