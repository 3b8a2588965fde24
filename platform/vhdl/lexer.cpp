/*
 * Turns VHDL source text into tokens that carry a kind, a byte span and a line and column, either
 * all at once through `tokenize` or in buffered batches through `TokenReader`. Both run the same
 * `Lexer`, which skips trivia, picks a scanner by the first byte and moves one shared position
 * forward. Line tracking happens only while trivia is skipped, so that step must come before each
 * token. Words are folded to lower case and hashed while they are scanned, then looked up in a
 * table built at compile time. Malformed input is reported as a diagnostic and scanning goes on,
 * and the token stream ends with an EndOfFile token.
 */
#include "platform/vhdl/lexer.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

namespace platform::vhdl {
namespace {

// One reserved word and its enumerator. The text must be in lower case, because look-ups compare
// it with folded input and never fold the table side. The hash look-up itself does not depend on
// the order of the entries.
struct KeywordEntry {
  std::string_view text;
  Keyword keyword;
};

// Sorted by text.
constexpr std::array kKeywords = {
    KeywordEntry{"abs", Keyword::Abs},
    KeywordEntry{"access", Keyword::Access},
    KeywordEntry{"after", Keyword::After},
    KeywordEntry{"alias", Keyword::Alias},
    KeywordEntry{"all", Keyword::All},
    KeywordEntry{"and", Keyword::And},
    KeywordEntry{"architecture", Keyword::Architecture},
    KeywordEntry{"array", Keyword::Array},
    KeywordEntry{"assert", Keyword::Assert},
    KeywordEntry{"assume", Keyword::Assume},
    KeywordEntry{"assume_guarantee", Keyword::AssumeGuarantee},
    KeywordEntry{"attribute", Keyword::Attribute},
    KeywordEntry{"begin", Keyword::Begin},
    KeywordEntry{"block", Keyword::Block},
    KeywordEntry{"body", Keyword::Body},
    KeywordEntry{"buffer", Keyword::Buffer},
    KeywordEntry{"bus", Keyword::Bus},
    KeywordEntry{"case", Keyword::Case},
    KeywordEntry{"component", Keyword::Component},
    KeywordEntry{"configuration", Keyword::Configuration},
    KeywordEntry{"constant", Keyword::Constant},
    KeywordEntry{"context", Keyword::Context},
    KeywordEntry{"cover", Keyword::Cover},
    KeywordEntry{"default", Keyword::Default},
    KeywordEntry{"disconnect", Keyword::Disconnect},
    KeywordEntry{"downto", Keyword::Downto},
    KeywordEntry{"else", Keyword::Else},
    KeywordEntry{"elsif", Keyword::Elsif},
    KeywordEntry{"end", Keyword::End},
    KeywordEntry{"entity", Keyword::Entity},
    KeywordEntry{"exit", Keyword::Exit},
    KeywordEntry{"fairness", Keyword::Fairness},
    KeywordEntry{"file", Keyword::File},
    KeywordEntry{"for", Keyword::For},
    KeywordEntry{"force", Keyword::Force},
    KeywordEntry{"function", Keyword::Function},
    KeywordEntry{"generate", Keyword::Generate},
    KeywordEntry{"generic", Keyword::Generic},
    KeywordEntry{"group", Keyword::Group},
    KeywordEntry{"guarded", Keyword::Guarded},
    KeywordEntry{"if", Keyword::If},
    KeywordEntry{"impure", Keyword::Impure},
    KeywordEntry{"in", Keyword::In},
    KeywordEntry{"inertial", Keyword::Inertial},
    KeywordEntry{"inout", Keyword::Inout},
    KeywordEntry{"is", Keyword::Is},
    KeywordEntry{"label", Keyword::Label},
    KeywordEntry{"library", Keyword::Library},
    KeywordEntry{"linkage", Keyword::Linkage},
    KeywordEntry{"literal", Keyword::Literal},
    KeywordEntry{"loop", Keyword::Loop},
    KeywordEntry{"map", Keyword::Map},
    KeywordEntry{"mod", Keyword::Mod},
    KeywordEntry{"nand", Keyword::Nand},
    KeywordEntry{"new", Keyword::New},
    KeywordEntry{"next", Keyword::Next},
    KeywordEntry{"nor", Keyword::Nor},
    KeywordEntry{"not", Keyword::Not},
    KeywordEntry{"null", Keyword::Null},
    KeywordEntry{"of", Keyword::Of},
    KeywordEntry{"on", Keyword::On},
    KeywordEntry{"open", Keyword::Open},
    KeywordEntry{"or", Keyword::Or},
    KeywordEntry{"others", Keyword::Others},
    KeywordEntry{"out", Keyword::Out},
    KeywordEntry{"package", Keyword::Package},
    KeywordEntry{"parameter", Keyword::Parameter},
    KeywordEntry{"port", Keyword::Port},
    KeywordEntry{"postponed", Keyword::Postponed},
    KeywordEntry{"private", Keyword::Private},
    KeywordEntry{"procedure", Keyword::Procedure},
    KeywordEntry{"process", Keyword::Process},
    KeywordEntry{"property", Keyword::Property},
    KeywordEntry{"protected", Keyword::Protected},
    KeywordEntry{"pure", Keyword::Pure},
    KeywordEntry{"range", Keyword::Range},
    KeywordEntry{"record", Keyword::Record},
    KeywordEntry{"register", Keyword::Register},
    KeywordEntry{"reject", Keyword::Reject},
    KeywordEntry{"release", Keyword::Release},
    KeywordEntry{"rem", Keyword::Rem},
    KeywordEntry{"report", Keyword::Report},
    KeywordEntry{"restrict", Keyword::Restrict},
    KeywordEntry{"restrict_guarantee", Keyword::RestrictGuarantee},
    KeywordEntry{"return", Keyword::Return},
    KeywordEntry{"rol", Keyword::Rol},
    KeywordEntry{"ror", Keyword::Ror},
    KeywordEntry{"select", Keyword::Select},
    KeywordEntry{"sequence", Keyword::Sequence},
    KeywordEntry{"severity", Keyword::Severity},
    KeywordEntry{"shared", Keyword::Shared},
    KeywordEntry{"signal", Keyword::Signal},
    KeywordEntry{"sla", Keyword::Sla},
    KeywordEntry{"sll", Keyword::Sll},
    KeywordEntry{"sra", Keyword::Sra},
    KeywordEntry{"srl", Keyword::Srl},
    KeywordEntry{"strong", Keyword::Strong},
    KeywordEntry{"subtype", Keyword::Subtype},
    KeywordEntry{"then", Keyword::Then},
    KeywordEntry{"to", Keyword::To},
    KeywordEntry{"transport", Keyword::Transport},
    KeywordEntry{"type", Keyword::Type},
    KeywordEntry{"unaffected", Keyword::Unaffected},
    KeywordEntry{"units", Keyword::Units},
    KeywordEntry{"until", Keyword::Until},
    KeywordEntry{"use", Keyword::Use},
    KeywordEntry{"variable", Keyword::Variable},
    KeywordEntry{"view", Keyword::View},
    KeywordEntry{"vmode", Keyword::Vmode},
    KeywordEntry{"vprop", Keyword::Vprop},
    KeywordEntry{"vunit", Keyword::Vunit},
    KeywordEntry{"wait", Keyword::Wait},
    KeywordEntry{"when", Keyword::When},
    KeywordEntry{"while", Keyword::While},
    KeywordEntry{"with", Keyword::With},
    KeywordEntry{"xnor", Keyword::Xnor},
    KeywordEntry{"xor", Keyword::Xor},
};

// An open-addressing hash table over the reserved words, built at compile time: slot values are
// indices into kKeywords plus one, 0 marks an empty slot. A quarter full, so that an identifier
// that is no reserved word mostly meets an empty slot or one of another length at once.
constexpr std::uint32_t kHashSeed = 2166136261u;
// The cast to unsigned char gives the same hash whether plain char is signed or not. The
// multiplication wraps modulo 2^32, which is well defined for unsigned values. The table builder
// and both look-up paths must use this same step, or words would be searched for in the wrong
// slots.
constexpr std::uint32_t hash_step(std::uint32_t hash, char c) {
  return (hash ^ static_cast<unsigned char>(c)) * 16777619u;
}
// One less than a power of two, so that `&` both reduces a hash to a slot and wraps a probe: after
// slot 511 comes 512 & 511 = 0.
constexpr std::size_t kSlotMask = 511;
constexpr auto kKeywordSlots = [] {
  // The largest value stored is the entry count itself, because indices are shifted up by one.
  static_assert(kKeywords.size() < 255, "slot values are one byte");
  std::array<std::uint8_t, kSlotMask + 1> slots{};
  for (std::size_t i = 0; i < kKeywords.size(); ++i) {
    std::uint32_t hash = kHashSeed;
    for (char c : kKeywords[i].text) hash = hash_step(hash, c);
    // Linear probing: a word whose home slot is taken moves on to the next free one, and
    // `find_keyword` walks the same path.
    std::size_t slot = hash & kSlotMask;
    while (slots[slot] != 0) slot = (slot + 1) & kSlotMask;
    // The shift by one keeps 0 free as the empty mark: "abs" at index 0 is stored as 1.
    slots[slot] = static_cast<std::uint8_t>(i + 1);
  }
  return slots;
}();
// These bounds let callers reject a word by its length before any look-up. They are kept by hand:
// a reserved word added outside the range would never be found.
constexpr std::size_t kShortestKeyword = 2;
constexpr std::size_t kLongestKeyword = 18;  // assume_guarantee, restrict_guarantee

// After this many errors one closing message is added, and `error` then drops the rest.
constexpr std::size_t kMaxDiagnostics = 1000;

// Folds ASCII letters only and ignores the locale; any other byte comes back unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Per byte: the lower-case letter or underscore a reserved word may hold there, 0 for any other
// byte.
constexpr auto kWordFold = [] {
  // Starts as all zeros, so digits and bytes above 0x7f stay 0 and mark a spelling that cannot be
  // a reserved word.
  std::array<char, 256> fold{};
  for (int c = 'a'; c <= 'z'; ++c) fold[c] = static_cast<char>(c);
  for (int c = 'A'; c <= 'Z'; ++c) fold[c] = static_cast<char>(c - 'A' + 'a');
  fold['_'] = '_';
  return fold;
}();

// Per byte: whether it ends a line (CR LF is one line end, found at its CR).
constexpr auto kLineEnd = [] {
  // The entry for byte 0 stays false. `Lexer::at` returns 0 past the end of the text, so the end
  // of the text does not count as a line end and loops must test for it separately.
  std::array<bool, 256> end{};
  for (unsigned char c : {'\n', '\r', '\v', '\f'}) end[c] = true;
  return end;
}();

// Per byte: whether it may start trivia (white space, a comment, a tool directive).
constexpr auto kTriviaStart = [] {
  // This is only a quick first filter: `-`, `/`, a backtick and 0xc2 may also start a token, and
  // `skip_trivia` looks further before it skips them.
  std::array<bool, 256> start{};
  for (unsigned char c : {'\n', ' ', '\t', '\r', '\v', '\f', '-', '/', '`'}) start[c] = true;
  start[0xa0] = true;  // the no-break space of Latin-1 sources
  start[0xc2] = true;  // the lead byte of the no-break space in UTF-8
  return start;
}();

// The reserved word `text` spells, given the hash of its folded bytes; `text` holds only bytes
// kWordFold maps to a letter or an underscore.
Keyword find_keyword(std::string_view text, std::uint32_t hash, Standard standard) {
  for (std::size_t slot = hash & kSlotMask; kKeywordSlots[slot] != 0;
       slot = (slot + 1) & kSlotMask) {
    const KeywordEntry& entry = kKeywords[kKeywordSlots[slot] - 1];
    if (entry.text.size() != text.size()) continue;
    std::size_t i = 0;
    while (i < text.size() && entry.text[i] == kWordFold[static_cast<unsigned char>(text[i])]) ++i;
    if (i < text.size()) continue;
    // These two words are reserved only for standards other than VHDL-2008, where they remain
    // usable as plain identifiers.
    if (standard == Standard::Vhdl2008 &&
        (entry.keyword == Keyword::Private || entry.keyword == Keyword::View)) {
      return Keyword::None;
    }
    return entry.keyword;
  }
  return Keyword::None;
}

bool is_letter(unsigned char c) {
  // Bytes above 0x7f are taken as letters so that identifiers written with Latin-1 or UTF-8
  // letters stay one token.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c >= 0x80;
}
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(unsigned char c) { return is_letter(c) || is_digit(c) || c == '_'; }
// Digits for bases up to 16, plus the underscore separator. Since `e` counts as a digit here, a
// based literal can have an exponent only after its closing `#`.
bool is_extended_digit(unsigned char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '_';
}

// Length of the UTF-8 sequence that starts with `c` (1 for anything that is not a lead byte).
std::size_t utf8_length(unsigned char c) {
  // 0xf8 and above fail this range and get 1 from the next test, and continuation bytes 0x80 to
  // 0xbf fall through to the last line. The result is therefore at least 1, so a caller that steps
  // by it moves forward.
  if (c >= 0xf0 && c < 0xf8) return 4;
  if (c >= 0xe0) return c < 0xf0 ? 3 : 1;
  if (c >= 0xc0) return 2;
  return 1;
}

// Tells whether a word right before a quote makes it a bit string, in either case: `UX` folds to
// `ux` and matches. The length test comes first so that long identifiers are not copied. Empty
// text matches nothing.
bool is_base_specifier(std::string_view text) {
  if (text.size() > 2) return false;
  std::string t;
  for (char c : text) t.push_back(lower(c));
  return t == "b" || t == "o" || t == "x" || t == "d" || t == "ub" || t == "uo" || t == "ux" ||
         t == "sb" || t == "so" || t == "sx";
}

}  // namespace

// Scanner over one source text. It keeps a view of the text and a reference to the diagnostics, so
// both must outlive it. `run` and `next_token` share the same position; an instance is meant to be
// driven through one of them, from start to end.
class Lexer {
 public:
  Lexer(std::string_view source, Standard standard, std::vector<Diagnostic>& diagnostics)
      : src_(source), standard_(standard), diags_(diagnostics) {}

  std::vector<Token> run() {
    std::vector<Token> tokens;
    // A guess at one token per four bytes, to limit reallocation: 4000 bytes reserve room for 1016
    // tokens.
    tokens.reserve(src_.size() / 4 + 16);
    while (true) {
      skip_trivia();
      if (pos_ >= src_.size()) break;
      // The pointer into the vector is used only during this call, before `push_back` can move the
      // elements. It is null for the first token.
      Token token = next(tokens.empty() ? nullptr : &tokens.back());
      if (token.kind == TokenKind::EndOfFile) continue;  // something skipped
      tokens.push_back(token);
    }
    tokens.push_back(end_of_file());
    return tokens;
  }

  // One token at a time, as `run` finds them.
  Token next_token() {
    // Once the text is used up, each further call returns EndOfFile again. That token is not
    // stored in `previous_`.
    while (true) {
      skip_trivia();
      if (pos_ >= src_.size()) return end_of_file();
      Token token = next(read_any_ ? &previous_ : nullptr);
      if (token.kind == TokenKind::EndOfFile) continue;  // something skipped
      previous_ = token;
      read_any_ = true;
      return token;
    }
  }

 private:
  // An empty span just past the last byte. The line and column are right only once `pos_` has
  // reached the end, since they come from the current line state.
  Token end_of_file() const {
    Token eof;
    eof.kind = TokenKind::EndOfFile;
    eof.span = make_span(src_.size(), src_.size());
    return eof;
  }

 private:
  // Reads beyond the end give 0, which is no letter, digit, quote or line end. This lets the
  // scanners look one to three bytes ahead without bounds tests, but a loop that runs until some
  // byte appears must still check the size.
  unsigned char at(std::size_t i) const {
    return i < src_.size() ? static_cast<unsigned char>(src_[i]) : 0;
  }

  Span make_span(std::size_t begin, std::size_t end) const {
    // The line and column are those of `begin`; trivia skipping keeps line_start_ current, and
    // tokens never span lines (string literals stop at the line end).
    Span s;
    s.begin = static_cast<std::uint32_t>(begin);
    s.end = static_cast<std::uint32_t>(end);
    s.line = line_;
    // Columns count bytes from 1: with the line starting at offset 10, a token at offset 12 is in
    // column 3.
    s.column = static_cast<std::uint32_t>(begin - line_start_ + 1);
    return s;
  }

  void error(std::size_t begin, std::size_t end, std::string message) {
    // Capped, so that binary garbage cannot make the diagnostics outgrow the text.
    if (reported_ > kMaxDiagnostics) return;
    if (++reported_ > kMaxDiagnostics) message = "too many errors; the rest are not reported";
    diags_.push_back({Diagnostic::Severity::Error, make_span(begin, end), std::move(message)});
  }

  bool line_end(std::size_t i) const { return kLineEnd[at(i)]; }

  // Steps over the line end at pos_ (CR LF as one), which starts the next line.
  void skip_line_end() {
    // `pos_` must be at a line end. It has to move before `line_start_` is set, so that columns on
    // the new line count from its first byte.
    pos_ += line_end_length(src_, pos_);
    ++line_;
    line_start_ = pos_;
  }

  // To the end of the line: the line end itself is left for the caller.
  void skip_rest_of_line() {
    while (pos_ < src_.size() && !line_end(pos_)) ++pos_;
  }

  // Loops until a byte that starts no trivia, or the end. A lone `-` or `/`, a backtick further
  // along a line, or a 0xc2 that begins a letter leaves `pos_` untouched for `next`. This is also
  // the only place where line ends are stepped over, so the scanners must stop in front of them.
  void skip_trivia() {
    while (pos_ < src_.size()) {
      unsigned char c = at(pos_);
      if (!kTriviaStart[c]) return;
      if (c == ' ') {
        // Runs of spaces (indentation) in one go.
        std::size_t end = pos_ + 1;
        while (end < src_.size() && src_[end] == ' ') ++end;
        pos_ = end;
      } else if (kLineEnd[c]) {
        skip_line_end();
      } else if (c == '\t' || c == 0xa0) {
        ++pos_;  // 0xa0: the no-break space of Latin-1 sources
      } else if (c == 0xc2 && at(pos_ + 1) == 0xa0) {
        pos_ += 2;  // the no-break space in UTF-8
      } else if (c == '-' && at(pos_ + 1) == '-') {
        // The line end stays in place and is counted by the next round of the loop.
        skip_rest_of_line();
      } else if (c == '/' && at(pos_ + 1) == '*') {
        std::size_t begin = pos_;
        // Taken before the comment is skipped, because `make_span` uses the current line and the
        // comment may cross several.
        Span opening = make_span(begin, begin + 2);
        pos_ += 2;
        while (pos_ < src_.size() && !(at(pos_) == '*' && at(pos_ + 1) == '/')) {
          if (line_end(pos_)) {
            skip_line_end();
          } else {
            ++pos_;
          }
        }
        if (pos_ >= src_.size()) {
          // Pushed directly rather than through `error`, which would compute the position from the
          // last line instead of the opening one. It happens at most once per text, as the scan is
          // then at its end.
          diags_.push_back({Diagnostic::Severity::Error, opening, "unterminated block comment"});
          ++reported_;
        } else {
          pos_ += 2;
        }
      } else if (c == '`' && at_line_start()) {
        // A tool directive (`if, `warning ...) takes the rest of its line.
        skip_rest_of_line();
      } else {
        return;
      }
    }
  }

  // Only spaces and tabs may come before `pos_` on its line. A token, or the tail of a block
  // comment, makes a backtick there an ordinary delimiter.
  bool at_line_start() const {
    for (std::size_t i = line_start_; i < pos_; ++i) {
      unsigned char c = at(i);
      if (c != ' ' && c != '\t') return false;
    }
    return true;
  }

  // The token ends at `pos_`, so scanners must move past the last byte before they call this.
  Token make(TokenKind kind, std::size_t begin) {
    Token t;
    t.kind = kind;
    t.span = make_span(begin, pos_);
    return t;
  }

  // Picks the scanner by the first byte; trivia must already be skipped and `pos_` must be inside
  // the text. `previous` matters only for an apostrophe. A result of kind EndOfFile means that a
  // character was reported and dropped, not that the text has ended.
  Token next(const Token* previous) {
    std::size_t begin = pos_;
    unsigned char c = at(pos_);
    if (is_letter(c)) return identifier(begin);
    if (is_digit(c)) return number(begin);
    if (c == '\\') return extended_identifier(begin);
    if (c == '"') return string_literal(begin, TokenKind::StringLiteral);
    if (c == '\'') return tick_or_character(begin, previous);
    return delimiter(begin);
  }

  // Whether a no-break space starts at `i` (UTF-8, or a Latin-1 byte after an ASCII character;
  // after a lead byte 0xa0 is part of a UTF-8 letter such as U+00E0).
  bool no_break_space_at(std::size_t i) const {
    if (at(i) == 0xc2 && at(i + 1) == 0xa0) return true;
    // For example, U+00E0 is the bytes 0xc3 0xa0: the byte before 0xa0 is above 0x7f, so it
    // remains part of the letter.
    return at(i) == 0xa0 && i > 0 && at(i - 1) < 0x80;
  }

  Token identifier(std::size_t begin) {
    // One pass finds the end and hashes the folded spelling, for the reserved word look-up.
    std::uint32_t hash = kHashSeed;
    bool word = true;  // only letters and underscores: may be a reserved word
    std::size_t end = pos_;
    while (end < src_.size()) {
      const auto c = static_cast<unsigned char>(src_[end]);
      if (const char folded = kWordFold[c]; folded != 0) {
        hash = hash_step(hash, folded);
      } else if (is_digit(c) || (c >= 0x80 && !no_break_space_at(end))) {
        // Such a byte is not hashed, so from here on `hash` no longer describes the spelling and
        // must not be used for a look-up.
        word = false;
      } else {
        break;
      }
      ++end;
    }
    pos_ = end;
    std::string_view text = src_.substr(begin, pos_ - begin);
    // In `X"1F"` the word `X` touches the quote, so it becomes the prefix of one bit string token.
    // With a space between them the two stay separate.
    if (at(pos_) == '"' && is_base_specifier(text)) {
      return string_literal(begin, TokenKind::BitStringLiteral);
    }
    Token t = make(TokenKind::Identifier, begin);
    if (!word || text.size() < kShortestKeyword || text.size() > kLongestKeyword) return t;
    if (Keyword k = find_keyword(text, hash, standard_); k != Keyword::None) {
      t.kind = TokenKind::Keyword;
      t.keyword = k;
    }
    return t;
  }

  // A doubled backslash stands for one inside the name, so `\a\\b\` is a single token. Without a
  // closing backslash on the same line, the text up to the line end is reported but still returned
  // as an extended identifier.
  Token extended_identifier(std::size_t begin) {
    ++pos_;
    while (pos_ < src_.size() && !line_end(pos_)) {
      if (at(pos_) == '\\') {
        if (at(pos_ + 1) == '\\') {
          pos_ += 2;
          continue;
        }
        ++pos_;
        return make(TokenKind::ExtendedIdentifier, begin);
      }
      ++pos_;
    }
    error(begin, pos_, "unterminated extended identifier");
    return make(TokenKind::ExtendedIdentifier, begin);
  }

  // Takes a decimal or based literal as one token, such as `1_000`, `1.5e-3` or `16#FF#E2`. Only
  // the extent is found here; no value is computed.
  Token number(std::size_t begin) {
    while (is_digit(at(pos_)) || at(pos_) == '_') ++pos_;
    if (at(pos_) == '#') {
      // Based literal: base#digits[.digits]#[exponent]
      ++pos_;
      while (is_extended_digit(at(pos_)) || at(pos_) == '.') ++pos_;
      if (at(pos_) == '#') {
        ++pos_;
      } else {
        error(begin, pos_, "unterminated based literal");
      }
    } else if (at(pos_) == '.' && is_digit(at(pos_ + 1))) {
      ++pos_;
      while (is_digit(at(pos_)) || at(pos_) == '_') ++pos_;
    }
    // An `e` is taken only if digits really follow, so in `10 ` or `5else` nothing after the
    // digits is swallowed. The step of 2 covers the `e` and either a sign or the first digit: in
    // `1e-3` it lands on the 3.
    if ((at(pos_) == 'e' || at(pos_) == 'E') &&
        (is_digit(at(pos_ + 1)) ||
         ((at(pos_ + 1) == '+' || at(pos_ + 1) == '-') && is_digit(at(pos_ + 2))))) {
      pos_ += 2;
      while (is_digit(at(pos_)) || at(pos_) == '_') ++pos_;
    }
    // An integer directly followed by a base specifier and a quote is a sized bit string.
    if (is_letter(at(pos_))) {
      // In `12UX"F"` the letters after 12 are `UX` and a quote follows, so the whole text from the
      // 1 on becomes one bit string. In `10ns` no quote follows, `pos_` has not moved, and `ns` is
      // read next as its own token.
      std::size_t save = pos_;
      std::size_t end = pos_;
      while (is_ident_char(at(end))) ++end;
      if (at(end) == '"' && is_base_specifier(src_.substr(save, end - save))) {
        pos_ = end;
        return string_literal(begin, TokenKind::BitStringLiteral);
      }
    }
    return make(TokenKind::AbstractLiteral, begin);
  }

  // Scans a quoted text starting at pos_ (which is at the opening quote, or at a prefix that
  // ends right before it).
  Token string_literal(std::size_t begin, TokenKind kind) {
    while (at(pos_) != '"') ++pos_;
    ++pos_;
    while (pos_ < src_.size()) {
      unsigned char c = at(pos_);
      if (kLineEnd[c]) break;
      if (c == '"') {
        // A doubled quote is a quote inside the text, so `"a""b"` is one token. The pair is
        // stepped over together, or its second half would be taken for the end.
        if (at(pos_ + 1) == '"') {
          pos_ += 2;
          continue;
        }
        ++pos_;
        return make(kind, begin);
      }
      ++pos_;
    }
    // The token is still returned, ending before the line end, so that the next line is read
    // normally.
    error(begin, pos_, "unterminated string literal");
    return make(kind, begin);
  }

  // In `bit'('1')` the first apostrophe follows an identifier and becomes a Tick, while the second
  // follows `(` and starts a character literal.
  Token tick_or_character(std::size_t begin, const Token* previous) {
    // After a name or a closing bracket an apostrophe starts an attribute or a qualified
    // expression; elsewhere 'x' is a character literal.
    bool after_name =
        previous != nullptr &&
        (previous->kind == TokenKind::Identifier ||
         previous->kind == TokenKind::ExtendedIdentifier ||
         (previous->kind == TokenKind::Delimiter &&
          (previous->delim == Delim::RParen || previous->delim == Delim::RBracket)) ||
         (previous->kind == TokenKind::Keyword && previous->keyword == Keyword::All) ||
         previous->kind == TokenKind::StringLiteral);
    if (!after_name && pos_ + 1 < src_.size() && !line_end(pos_ + 1)) {
      // One byte (ASCII or Latin-1), or one UTF-8 encoded character.
      std::size_t len = at(pos_ + 2) == '\'' ? 1 : utf8_length(at(pos_ + 1));
      if (at(pos_ + 1 + len) == '\'') {
        // Two quotes plus the character between them.
        pos_ += 2 + len;
        return make(TokenKind::CharacterLiteral, begin);
      }
    }
    ++pos_;
    Token t = make(TokenKind::Delimiter, begin);
    t.delim = Delim::Tick;
    return t;
  }

  Token delimiter(std::size_t begin) {
    unsigned char c = at(pos_);
    unsigned char n = at(pos_ + 1);
    Delim d = Delim::None;
    std::size_t len = 1;
    switch (c) {
      case '&':
        d = Delim::Ampersand;
        break;
      case '(':
        d = Delim::LParen;
        break;
      case ')':
        d = Delim::RParen;
        break;
      case '*':
        if (n == '*') {
          d = Delim::DoubleStar;
          len = 2;
        } else {
          d = Delim::Star;
        }
        break;
      case '+':
        d = Delim::Plus;
        break;
      case ',':
        d = Delim::Comma;
        break;
      case '-':
        d = Delim::Minus;
        break;
      case '.':
        d = Delim::Dot;
        break;
      case '/':
        if (n == '=') {
          d = Delim::Ne;
          len = 2;
        } else {
          d = Delim::Slash;
        }
        break;
      case ':':
        if (n == '=') {
          d = Delim::VarAssign;
          len = 2;
        } else {
          d = Delim::Colon;
        }
        break;
      case ';':
        d = Delim::Semicolon;
        break;
      case '<':
        if (n == '=') {
          d = Delim::Le;
          len = 2;
        } else if (n == '>') {
          d = Delim::Box;
          len = 2;
        } else if (n == '<') {
          d = Delim::DoubleLt;
          len = 2;
        } else {
          d = Delim::Lt;
        }
        break;
      case '=':
        if (n == '>') {
          d = Delim::Arrow;
          len = 2;
        } else {
          d = Delim::Eq;
        }
        break;
      case '>':
        if (n == '=') {
          d = Delim::Ge;
          len = 2;
        } else if (n == '>') {
          d = Delim::DoubleGt;
          len = 2;
        } else {
          d = Delim::Gt;
        }
        break;
      case '`':
        d = Delim::Backtick;
        break;
      case '|':
      // `!` yields the same delimiter as `|`, so later code cannot tell them apart except through
      // the span.
      case '!':
        d = Delim::Bar;
        break;
      case '[':
        d = Delim::LBracket;
        break;
      case ']':
        d = Delim::RBracket;
        break;
      case '@':
        d = Delim::At;
        break;
      case '^':
        d = Delim::Caret;
        break;
      case '?': {
        unsigned char n2 = at(pos_ + 2);
        if (n == '?') {
          d = Delim::Condition;
          len = 2;
        } else if (n == '=') {
          d = Delim::MatchEq;
          // `?/` with no `=` after it falls through to a lone Question, and the slash is read as
          // the next token.
          len = 2;
        } else if (n == '/' && n2 == '=') {
          d = Delim::MatchNe;
          len = 3;
        } else if (n == '<' && n2 == '=') {
          d = Delim::MatchLe;
          len = 3;
        } else if (n == '<') {
          d = Delim::MatchLt;
          len = 2;
        } else if (n == '>' && n2 == '=') {
          d = Delim::MatchGe;
          len = 3;
        } else if (n == '>') {
          d = Delim::MatchGt;
          len = 2;
        } else {
          d = Delim::Question;
        }
        break;
      }
      default:
        break;
    }
    if (d == Delim::None) {
      // Stepping over the character before returning is what lets the callers' loops go on instead
      // of meeting it again.
      pos_ += utf8_length(c);
      if (pos_ > src_.size()) pos_ = src_.size();
      error(begin, pos_, "unexpected character");
      return Token{};  // EndOfFile kind: dropped by the caller
    }
    pos_ += len;
    Token t = make(TokenKind::Delimiter, begin);
    t.delim = d;
    return t;
  }

  // A view, not a copy: the caller's text must stay alive and unchanged while scanning.
  std::string_view src_;
  Standard standard_;
  std::vector<Diagnostic>& diags_;
  // Byte offset of the next unread character. It only moves forward.
  std::size_t pos_ = 0;
  std::uint32_t line_ = 1;
  // Offset of the first byte of line `line_`; both change together in `skip_line_end`.
  std::size_t line_start_ = 0;
  // Counts errors up to one past `kMaxDiagnostics`, which marks the closing message as sent.
  std::size_t reported_ = 0;
  // What `next_token` read last, which decides whether an apostrophe starts a character literal.
  Token previous_;
  // False until the first token, when `previous_` does not yet hold anything that was read.
  bool read_any_ = false;
};

// Looks up a word outside of scanning, in either case: `BEGIN` and `begin` give the same result.
// Any byte other than a letter or an underscore ends the search at once, which also meets the
// condition `find_keyword` sets on its text.
Keyword keyword_of(std::string_view text, Standard standard) {
  if (text.size() < kShortestKeyword || text.size() > kLongestKeyword) return Keyword::None;
  std::uint32_t hash = kHashSeed;
  for (char c : text) {
    const char folded = kWordFold[static_cast<unsigned char>(c)];
    if (folded == 0) return Keyword::None;
    hash = hash_step(hash, folded);
  }
  return find_keyword(text, hash, standard);
}

// Searches the table from the front, so the cost grows with its size, unlike the hashed look-up
// the other way. The view points at a string literal and stays valid. A value with no entry, such
// as `Keyword::None`, gives an empty view.
std::string_view keyword_text(Keyword keyword) {
  for (const auto& e : kKeywords) {
    if (e.keyword == keyword) return e.text;
  }
  return "";
}

// Gives one fixed spelling for each delimiter, which need not be the one in the source: a Bar read
// from `!` comes back as `|`. With no default case, a compiler can warn when a new enumerator is
// not handled.
std::string_view delim_text(Delim delim) {
  switch (delim) {
    case Delim::None:
      return "";
    case Delim::Ampersand:
      return "&";
    case Delim::Tick:
      return "'";
    case Delim::LParen:
      return "(";
    case Delim::RParen:
      return ")";
    case Delim::Star:
      return "*";
    case Delim::Plus:
      return "+";
    case Delim::Comma:
      return ",";
    case Delim::Minus:
      return "-";
    case Delim::Dot:
      return ".";
    case Delim::Slash:
      return "/";
    case Delim::Colon:
      return ":";
    case Delim::Semicolon:
      return ";";
    case Delim::Lt:
      return "<";
    case Delim::Eq:
      return "=";
    case Delim::Gt:
      return ">";
    case Delim::Backtick:
      return "`";
    case Delim::Bar:
      return "|";
    case Delim::LBracket:
      return "[";
    case Delim::RBracket:
      return "]";
    case Delim::Question:
      return "?";
    case Delim::At:
      return "@";
    case Delim::Caret:
      return "^";
    case Delim::Arrow:
      return "=>";
    case Delim::DoubleStar:
      return "**";
    case Delim::VarAssign:
      return ":=";
    case Delim::Ne:
      return "/=";
    case Delim::Ge:
      return ">=";
    case Delim::Le:
      return "<=";
    case Delim::Box:
      return "<>";
    case Delim::Condition:
      return "??";
    case Delim::MatchEq:
      return "?=";
    case Delim::MatchNe:
      return "?/=";
    case Delim::MatchLt:
      return "?<";
    case Delim::MatchLe:
      return "?<=";
    case Delim::MatchGt:
      return "?>";
    case Delim::MatchGe:
      return "?>=";
    case Delim::DoubleLt:
      return "<<";
    case Delim::DoubleGt:
      return ">>";
  }
  return "";
}

// Returns 0 when `i` is past the end or not at a line end, so it also serves as a test. CR LF
// gives 2, while LF followed by CR counts as two line ends of length 1.
std::size_t line_end_length(std::string_view text, std::size_t i) {
  if (i >= text.size() || !kLineEnd[static_cast<unsigned char>(text[i])]) return 0;
  return text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n' ? 2 : 1;
}

// The result is never empty: even for empty source it holds the EndOfFile token. Errors are
// appended to `diagnostics`, and what was there before is kept.
std::vector<Token> tokenize(std::string_view source, Standard standard,
                            std::vector<Diagnostic>& diagnostics) {
  return Lexer(source, standard, diagnostics).run();
}

// The lexer made here keeps the view and the reference, so the source text and the diagnostics
// must outlive the reader.
TokenReader::TokenReader(std::string_view source, Standard standard,
                         std::vector<Diagnostic>& diagnostics)
    : lexer_(std::make_unique<Lexer>(source, standard, diagnostics)) {}

// Defined here because destroying a `unique_ptr<Lexer>` needs the complete class, which is known
// only in this file.
TokenReader::~TokenReader() = default;

// Refills the buffer from its start and overwrites what it held, so tokens not yet consumed would
// be lost. It stops right after EndOfFile, which can leave the buffer partly filled; only the
// first `count_` entries are valid. A further call after that yields a single EndOfFile.
void TokenReader::refill() {
  at_ = 0;
  count_ = 0;
  while (count_ < buffer_.size()) {
    const Token token = lexer_->next_token();
    buffer_[count_++] = token;
    if (token.kind == TokenKind::EndOfFile) break;
  }
}

// Architectures and package bodies are the secondary units of VHDL. The test names the exceptions,
// so a kind added later counts as primary unless it is listed here.
bool is_primary(UnitKind kind) {
  return kind != UnitKind::Architecture && kind != UnitKind::PackageBody;
}

}  // namespace platform::vhdl
