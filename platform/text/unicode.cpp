// File: platform/text/unicode.cpp
#include "platform/text/unicode.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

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
  // Overlong forms (C0 A0 for a blank, E0 80 A0, ...) are malformed, not the character they
  // spell: they must never be trimmed as white space.
  if ((b(0) & 0xE0) == 0xC0 && s.size() >= 2 && (b(1) & 0xC0) == 0x80) {
    const char32_t c = (char32_t(b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    if (c >= 0x80) {
      len = 2;
      return c;
    }
  }
  if ((b(0) & 0xF0) == 0xE0 && s.size() >= 3 && (b(1) & 0xC0) == 0x80 && (b(2) & 0xC0) == 0x80) {
    const char32_t c = (char32_t(b(0) & 0x0F) << 12) | (char32_t(b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    if (c >= 0x800) {
      len = 3;
      return c;
    }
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

namespace {

// Length of the well-formed sequence at `i`, or 0 with `maximal` set to how many bytes form the
// longest prefix of a well-formed sequence (at least 1).
std::size_t sequence_at(const unsigned char* p, std::size_t n, std::size_t i,
                        std::size_t& maximal) {
  const unsigned char b = p[i];
  maximal = 1;
  if (b < 0x80) return 1;
  std::size_t length = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    length = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    length = 3;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    length = 4;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k < length; ++k) {
    if (i + k >= n) return 0;
    const unsigned char c = p[i + k];
    const unsigned char min = k == 1 ? lo : 0x80;
    const unsigned char max = k == 1 ? hi : 0xBF;
    if (c < min || c > max) return 0;
    maximal = k + 1;
  }
  return length;
}

}  // namespace

std::string to_utf8_lossy(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::string out;
  out.reserve(n);
  std::size_t i = 0;
  while (i < n) {
    std::size_t maximal = 0;
    std::size_t length = sequence_at(p, n, i, maximal);
    if (length > 0) {
      out.append(bytes.substr(i, length));
      i += length;
    } else {
      out += "\xEF\xBF\xBD";
      i += maximal;
    }
  }
  return out;
}

std::u32string decode_utf8_lossy(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::u32string out;
  out.reserve(n);
  std::size_t i = 0;
  while (i < n) {
    std::size_t maximal = 0;
    const std::size_t length = sequence_at(p, n, i, maximal);
    if (length == 0) {
      out += U'\uFFFD';
      i += maximal;
      continue;
    }
    char32_t c = length == 1 ? p[i] : p[i] & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) c = (c << 6) | (p[i + k] & 0x3F);
    out += c;
    i += length;
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  auto cont = [&](std::size_t k) { return i + k < n && (p[i + k] & 0xC0) == 0x80; };
  while (i < n) {
    // Source text is nearly all ASCII: eight bytes at a time while none has its high bit set.
    std::uint64_t word;
    while (i + sizeof word <= n) {
      std::memcpy(&word, p + i, sizeof word);
      if ((word & 0x8080808080808080ull) != 0) break;
      i += sizeof word;
    }
    if (i == n) break;
    const unsigned char b = p[i];
    if (b < 0x80) {
      ++i;
    } else if (b >= 0xC2 && b <= 0xDF) {
      if (!cont(1)) return false;
      i += 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      if (!cont(1) || !cont(2)) return false;
      if (b == 0xE0 && p[i + 1] < 0xA0) return false;  // overlong
      if (b == 0xED && p[i + 1] > 0x9F) return false;  // surrogate
      i += 3;
    } else if (b >= 0xF0 && b <= 0xF4) {
      if (!cont(1) || !cont(2) || !cont(3)) return false;
      if (b == 0xF0 && p[i + 1] < 0x90) return false;  // overlong
      if (b == 0xF4 && p[i + 1] > 0x8F) return false;  // above U+10FFFF
      i += 4;
    } else {
      return false;
    }
  }
  return true;
}

std::string to_lowercase(std::string_view text) {
  bool ascii = true;
  for (char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) {
    std::string out(text);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

void append_utf8(std::string& out, char32_t ch) {
  if (ch < 0x80) {
    out += static_cast<char>(ch);
  } else if (ch < 0x800) {
    out += static_cast<char>(0xC0 | (ch >> 6));
    out += static_cast<char>(0x80 | (ch & 0x3F));
  } else if (ch < 0x10000) {
    out += static_cast<char>(0xE0 | (ch >> 12));
    out += static_cast<char>(0x80 | ((ch >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (ch & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (ch >> 18));
    out += static_cast<char>(0x80 | ((ch >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((ch >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (ch & 0x3F));
  }
}

std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 8);
  for (char byte : bytes) append_utf8(out, static_cast<unsigned char>(byte));
  return out;
}

std::size_t utf8_prefix_length(std::string_view text, std::size_t most) {
  const std::size_t cut = std::min(most, text.size());
  // The byte that starts the character holding the cut's last byte, looked for among the last
  // four: a longer run of continuation bytes is no character, and is cut where it stands.
  std::size_t lead = cut;
  while (lead > 0 && cut - lead < 4 && continues_utf8_character(text[lead - 1])) --lead;
  if (lead == 0 || cut - lead >= 4) return cut;
  --lead;
  const auto first = static_cast<unsigned char>(text[lead]);
  // A byte that starts no character (C0, C1, F5 and above) is one of its own.
  const std::size_t length = first >= 0xF5   ? 1
                             : first >= 0xF0 ? 4
                             : first >= 0xE0 ? 3
                             : first >= 0xC2 ? 2
                                             : 1;
  return cut - lead >= length ? cut : lead;
}

}  // namespace platform::text
