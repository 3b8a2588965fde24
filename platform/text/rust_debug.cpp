// File: platform/text/rust_debug.cpp
#include "platform/text/rust_debug.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdio>

namespace platform::text {

namespace {

// Writes texts and lists in the quoted, backslash-escaped form of Rust's debug output, and
// recognises Rust keywords. debug_quote walks the text by code point: ill-formed bytes become
// U+FFFD, a few characters get short escapes, those that needs_unicode_escape picks by Unicode
// property become hex escapes, and the rest is copied unchanged. debug_list quotes each item
// through it.
bool needs_unicode_escape(UChar32 c) {
  // The blank is itself a space separator, so without this early exit the switch below would have
  // it escaped.
  if (c == ' ') return false;
  if (u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND)) return true;
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return true;
    default:
      return false;
  }
}

void append_char(std::string& out, std::string_view text, int32_t start, int32_t end) {
  out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
}

}  // namespace

std::string debug_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < length) {
    int32_t start = i;
    UChar32 c = 0;
    // Moves i past the sequence, by at least one byte even when it is ill-formed, so the loop ends
    // on any input; a negative c marks the ill-formed case.
    U8_NEXT(bytes, i, length, c);
    if (c < 0) {
      // Not valid UTF-8: shown as the replacement character, as a lossy decoding would.
      out += "\xEF\xBF\xBD";
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\0':
        out += "\\0";
        continue;
      default:
        break;
    }
    if (needs_unicode_escape(c)) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
      out += buf;
      continue;
    }
    append_char(out, text, start, i);
  }
  out.push_back('"');
  return out;
}

std::string debug_list(std::span<const std::string> items) {
  std::string out = "[";
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += ", ";
    first = false;
    out += debug_quote(item);
  }
  out += "]";
  return out;
}

bool is_rust_keyword(std::string_view name) {
  static constexpr std::string_view kKeywords[] = {
      "as",    "break",  "const",    "continue", "crate",  "else", "enum",  "extern", "false",
      "fn",    "for",    "if",       "impl",     "in",     "let",  "loop",  "match",  "mod",
      "move",  "mut",    "pub",      "ref",      "return", "self", "Self",  "static", "struct",
      "super", "trait",  "true",     "type",     "unsafe", "use",  "where", "while",  "async",
      "await", "dyn",    "abstract", "become",   "box",    "do",   "final", "macro",  "override",
      "priv",  "typeof", "unsized",  "virtual",  "yield",  "try"};
  // The comparison is exact, so case counts: self and Self are separate entries.
  for (std::string_view keyword : kKeywords) {
    if (keyword == name) return true;
  }
  return false;
}

}  // namespace platform::text
