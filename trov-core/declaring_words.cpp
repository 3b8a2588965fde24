#include "trov-core/declaring_words.hpp"

#include <array>
#include <cstdint>
#include <string_view>

#include "platform/text/unicode.hpp"
#include "platform/vhdl/lexer.hpp"
#include "trov-core/names.hpp"

namespace trov_core {
namespace {

namespace vhdl = platform::vhdl;

bool is_ascii_word_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Per byte: whether the lexer makes a delimiter of it (a byte it makes nothing of is dropped, and
// the token before it stays the one an apostrophe follows).
constexpr auto kDelimiterByte = [] {
  std::array<bool, 256> delimiter{};
  for (unsigned char c : std::string_view("&'()*+,-./:;<=>`|![]@^?")) delimiter[c] = true;
  return delimiter;
}();

// The token before the current byte, as far as reading an apostrophe goes.
enum class Last : std::uint8_t {
  None,                // the text's start
  Word,                // an identifier or a reserved word
  Number,              // an abstract literal
  ExtendedIdentifier,  // \like this\ .
  String,
  BitString,  // x"41", 8ux"0f"
  CharacterLiteral,
  Close,      // ) or ]
  Delimiter,  // any other
};

// Whether an apostrophe after the token `last` (the word `word` for a word) is a tick, by the
// lexer's own rule.
bool tick_after(Last last, std::string_view word) {
  vhdl::Token previous;
  switch (last) {
    case Last::None:
      return vhdl::apostrophe_is_tick(nullptr);
    case Last::Word:
      previous.keyword = vhdl::keyword_of(word, vhdl::Standard::Vhdl2008);
      previous.kind = previous.keyword == vhdl::Keyword::None ? vhdl::TokenKind::Identifier
                                                              : vhdl::TokenKind::Keyword;
      break;
    case Last::Number:
      previous.kind = vhdl::TokenKind::AbstractLiteral;
      break;
    case Last::ExtendedIdentifier:
      previous.kind = vhdl::TokenKind::ExtendedIdentifier;
      break;
    case Last::String:
      previous.kind = vhdl::TokenKind::StringLiteral;
      break;
    case Last::BitString:
      previous.kind = vhdl::TokenKind::BitStringLiteral;
      break;
    case Last::CharacterLiteral:
      previous.kind = vhdl::TokenKind::CharacterLiteral;
      break;
    case Last::Close:
      previous.kind = vhdl::TokenKind::Delimiter;
      previous.delim = vhdl::Delim::RParen;
      break;
    case Last::Delimiter:
      previous.kind = vhdl::TokenKind::Delimiter;
      break;
  }
  return vhdl::apostrophe_is_tick(&previous);
}

// Whether the backtick at `i` starts a tool directive (`if, `warning ...), which the lexer skips
// to the line's end: only blanks stand before it on its line.
bool directive_at(std::string_view text, std::size_t i) {
  while (i > 0) {
    const char c = text[i - 1];
    if (c == '\n') return true;
    if (c != ' ' && c != '\t' && c != '\r') return false;
    --i;
  }
  return true;
}

// The words of `text` that follow `entity`, `package`, `body`, `context`, `configuration` or
// `of` (comments between them skipped), in their compared form (`name_key`): every name under
// which the text can declare a design unit, or complete one (`architecture a of e`,
// `configuration c of e`, `package body p`), is among them, with many other words besides. Far
// cheaper than the tokens: nothing is kept but these words. Words end where the lexer ends an
// identifier (letters beyond ASCII belong to them, a no-break space does not); strings,
// character literals, comments and tool directives are skipped as the lexer skips them, so that
// `--` in a string ends nothing, and an apostrophe is a tick or opens a character literal by the
// lexer's own rule (`platform::vhdl::apostrophe_is_tick`): `character'('"')` holds no string.
// Runs keep these words (`KeptWords`) under the tag `kDeclaringWordsScanner`: a change of what is
// noted here must change the tag, or a run would believe words an older scan noted.
constexpr std::string_view kDeclaringWordsScanner = "declaring words 2";

void declaring_words(std::string_view text, std::vector<std::string>& out) {
  const std::size_t n = text.size();
  auto at = [&](std::size_t i) { return i < n ? static_cast<unsigned char>(text[i]) : 0u; };
  bool after_keyword = false;
  Last last = Last::None;
  std::size_t word_begin = 0;  // the last word's bytes, while `last` is a word or a number
  std::size_t word_end = 0;
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = at(i);
    if (c == '-' && at(i + 1) == '-') {
      i = text.find('\n', i);
      if (i == std::string_view::npos) break;
      continue;
    }
    if (c == '/' && at(i + 1) == '*') {
      i = text.find("*/", i + 2);
      if (i == std::string_view::npos) break;
      i += 2;
      continue;
    }
    if (c == '`' && directive_at(text, i)) {
      i = text.find('\n', i);
      if (i == std::string_view::npos) break;
      continue;
    }
    if (c == '"' || c == '\\') {
      // A string or an extended identifier: to its closing mark (a doubled one is part of it),
      // never past the line. An extended identifier is a name as it stands; a string right
      // after a base (`x"41"`) is a bit string literal.
      const std::string_view word = text.substr(word_begin, word_end - word_begin);
      if (c == '\\') {
        last = Last::ExtendedIdentifier;
      } else if (last == Last::Word && word_end == i && vhdl::is_base_specifier(word)) {
        last = Last::BitString;
      } else {
        last = Last::String;
      }
      std::size_t close = i + 1;
      while (close < n && at(close) != '\n') {
        if (at(close) == c && at(close + 1) != c) break;
        close += at(close) == c ? 2 : 1;
      }
      // One that does not end on its line ends there, as the lexer ends it.
      const bool closed = close < n && at(close) == c;
      if (c == '\\' && after_keyword) out.emplace_back(text.substr(i, close + closed - i));
      i = closed ? close + 1 : close;
      after_keyword = false;
      continue;
    }
    if (c == '\'') {
      // A character literal ('"' and '-' among them) only where the lexer reads one.
      const std::size_t length = tick_after(last, text.substr(word_begin, word_end - word_begin))
                                     ? 0
                                     : vhdl::character_literal_length(text, i);
      last = length != 0 ? Last::CharacterLiteral : Last::Delimiter;
      i += length != 0 ? length : 1;
      after_keyword = false;
      continue;
    }
    // The lexer's no-break space: U+00A0 in UTF-8, or a Latin-1 0xa0 after an ASCII character.
    const bool no_break_space =
        (c == 0xc2 && at(i + 1) == 0xa0) || (c == 0xa0 && i > 0 && at(i - 1) < 0x80);
    if (no_break_space || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' ||
        c == '\f') {
      i += c == 0xc2 ? 2 : 1;
      continue;
    }
    // A byte the lexer makes nothing of (`$`, a control character, an underscore where no word
    // goes on) is dropped: it ends a word but parts no two tokens.
    if ((!is_ascii_word_char(c) && c < 0x80) || c == '_') {
      if (kDelimiterByte[c]) {
        last = c == ')' || c == ']' ? Last::Close : Last::Delimiter;
        after_keyword = false;
      }
      ++i;
      continue;
    }
    if (c >= '0' && c <= '9') {
      // An abstract literal, as the lexer reads it: `2entity` is a number and a reserved word.
      last = Last::Number;
      word_begin = word_end = i;
      i += vhdl::abstract_literal_length(text, i);
      after_keyword = false;
      continue;
    }
    std::size_t end = i;
    while (end < n) {
      const unsigned char w = at(end);
      if (w == 0xc2 && at(end + 1) == 0xa0) break;
      if (w == 0xa0 && end > i && at(end - 1) < 0x80) break;
      if (w < 0x80 && !is_ascii_word_char(w)) break;
      ++end;
    }
    const std::string_view word = text.substr(i, end - i);
    if (after_keyword) out.push_back(name_key(word));
    after_keyword =
        word.size() <= 13 &&
        (same_name(word, "entity") || same_name(word, "package") || same_name(word, "body") ||
         same_name(word, "context") || same_name(word, "configuration") || same_name(word, "of"));
    last = Last::Word;
    word_begin = i;
    word_end = end;
    i = end;
  }
}

}  // namespace

const KeptWords::Scanner& declaring_words_scanner() {
  static const KeptWords::Scanner scanner{
      kDeclaringWordsScanner, [](std::string_view text, std::vector<std::string>& out) {
        if (platform::text::is_valid_utf8(text)) {
          declaring_words(text, out);
        } else {
          declaring_words(platform::text::latin1_to_utf8(text), out);
        }
        return true;
      }};
  return scanner;
}

std::optional<std::vector<std::string>> declaring_words_of(const std::filesystem::path& path,
                                                           KeptWords& kept) {
  return kept.words_of(path, declaring_words_scanner());
}

}  // namespace trov_core
