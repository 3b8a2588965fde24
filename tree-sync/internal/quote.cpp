// File: tree-sync/internal/quote.cpp
#include "tree-sync/internal/quote.hpp"

#include <cstdio>

#include "platform/text/unicode.hpp"

namespace trov_sync::internal {

bool is_utf8(std::string_view text) { return platform::text::is_valid_utf8(text); }

std::string lossy_utf8(std::string_view text) { return platform::text::to_utf8_lossy(text); }

std::string quote(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (b < 0x20 || b == 0x7F) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", b);
          out += buf;
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

}  // namespace trov_sync::internal
