/*
 * Compares, hashes and checks VHDL names by one rule: letters are folded in ASCII unless the name
 * is extended. `name_key`, `same_name` and `NameHash` have to change together, or equal names
 * could hash apart and be missed in maps. Library names are judged by the VHDL lexer, and a
 * Latin-1 conversion fails as a whole rather than in part.
 */
#include "trov-core/names.hpp"

#include <cstdint>
#include <vector>

#include "platform/text/unicode.hpp"
#include "platform/vhdl/lexer.hpp"

namespace trov_core {
std::string name_key(std::string_view name) {
  std::string key(name);
  if (!is_extended_identifier(name)) {
    for (char& c : key) c = ascii_lower(c);
  }
  return key;
}

bool is_library_name(std::string_view name) {
  namespace vhdl = platform::vhdl;
  std::vector<vhdl::Diagnostic> diagnostics;
  const std::vector<vhdl::Token> tokens =
      vhdl::tokenize(name, vhdl::Standard::Vhdl2008, diagnostics);
  // One token spanning the whole text, then the end: blanks, comments and a second word fail.
  return diagnostics.empty() && tokens.size() == 2 &&
         (tokens[0].kind == vhdl::TokenKind::Identifier ||
          tokens[0].kind == vhdl::TokenKind::ExtendedIdentifier) &&
         tokens[0].span.begin == 0 && tokens[0].span.end == name.size();
}

std::optional<std::string> name_in_latin1(std::string_view name) {
  if (!platform::text::is_valid_utf8(name)) return std::nullopt;
  std::string out;
  out.reserve(name.size());
  for (char32_t c : platform::text::decode_utf8_lossy(name)) {
    // A code point up to 0xff is its own byte: U+00E9 becomes the single byte 0xE9.
    if (c > 0xff) return std::nullopt;
    out.push_back(static_cast<char>(c));
  }
  return out;
}

bool same_name(std::string_view a, std::string_view b) {
  // Folding keeps the length, so unequal sizes settle it, and `b[i]` below stays in range.
  if (a.size() != b.size()) return false;
  if (is_extended_identifier(a) || is_extended_identifier(b)) return a == b;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

std::size_t NameHash::operator()(std::string_view name) const noexcept {
  // FNV-1a over the compared form.
  const bool extended = is_extended_identifier(name);
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (char c : name) {
    h ^= static_cast<unsigned char>(extended ? c : ascii_lower(c));
    h *= 0x100000001b3ull;
  }
  return static_cast<std::size_t>(h);
}

}  // namespace trov_core
