// File: platform/vhdl/lexer.hpp
// The VHDL lexer: turns a source text into tokens with byte spans. Comments (line and block) and
// tool directives are dropped; malformed input becomes diagnostics and never stops the scan.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/vhdl/ast.hpp"

namespace platform::vhdl {

enum class TokenKind : std::uint8_t {
  EndOfFile,
  Identifier,          // basic identifier, text as written
  ExtendedIdentifier,  // \like this\, backslashes included
  Keyword,             // a reserved word of the configured standard
  AbstractLiteral,     // decimal or based literal
  CharacterLiteral,    // 'x'
  StringLiteral,       // "text"
  BitStringLiteral,    // X"FF", 8UX"0F"
  Delimiter,
  // Never lexed: elements of an aggregate a parse passed over, one token for a run of them
  // (`parse_design_text`).
  SkippedElements,
};

enum class Keyword : std::uint8_t {
  None,
  Abs,
  Access,
  After,
  Alias,
  All,
  And,
  Architecture,
  Array,
  Assert,
  Assume,
  AssumeGuarantee,
  Attribute,
  Begin,
  Block,
  Body,
  Buffer,
  Bus,
  Case,
  Component,
  Configuration,
  Constant,
  Context,
  Cover,
  Default,
  Disconnect,
  Downto,
  Else,
  Elsif,
  End,
  Entity,
  Exit,
  Fairness,
  File,
  For,
  Force,
  Function,
  Generate,
  Generic,
  Group,
  Guarded,
  If,
  Impure,
  In,
  Inertial,
  Inout,
  Is,
  Label,
  Library,
  Linkage,
  Literal,
  Loop,
  Map,
  Mod,
  Nand,
  New,
  Next,
  Nor,
  Not,
  Null,
  Of,
  On,
  Open,
  Or,
  Others,
  Out,
  Package,
  Parameter,
  Port,
  Postponed,
  Private,
  Procedure,
  Process,
  Property,
  Protected,
  Pure,
  Range,
  Record,
  Register,
  Reject,
  Release,
  Rem,
  Report,
  Restrict,
  RestrictGuarantee,
  Return,
  Rol,
  Ror,
  Select,
  Sequence,
  Severity,
  Shared,
  Signal,
  Sla,
  Sll,
  Sra,
  Srl,
  Strong,
  Subtype,
  Then,
  To,
  Transport,
  Type,
  Unaffected,
  Units,
  Until,
  Use,
  Variable,
  View,
  Vmode,
  Vprop,
  Vunit,
  Wait,
  When,
  While,
  With,
  Xnor,
  Xor,
};

enum class Delim : std::uint8_t {
  None,
  Ampersand,
  Tick,
  LParen,
  RParen,
  Star,
  Plus,
  Comma,
  Minus,
  Dot,
  Slash,
  Colon,
  Semicolon,
  Lt,
  Eq,
  Gt,
  Backtick,
  Bar,
  LBracket,
  RBracket,
  Question,
  At,
  Caret,
  Arrow,       // =>
  DoubleStar,  // **
  VarAssign,   // :=
  Ne,          // /=
  Ge,          // >=
  Le,          // <=
  Box,         // <>
  Condition,   // ??
  MatchEq,     // ?=
  MatchNe,     // ?/=
  MatchLt,     // ?<
  MatchLe,     // ?<=
  MatchGt,     // ?>
  MatchGe,     // ?>=
  DoubleLt,    // <<
  DoubleGt,    // >>
};

/// One token. Its text is `source.substr(span.begin, span.end - span.begin)`.
struct Token {
  TokenKind kind = TokenKind::EndOfFile;
  Keyword keyword = Keyword::None;
  Delim delim = Delim::None;
  Span span;
};

/// The reserved word spelled `text` (any letter case) in `standard`, or Keyword::None. VHDL-2019
/// adds `private` and `view`.
Keyword keyword_of(std::string_view text, Standard standard);

/// The reserved word's lower-case spelling.
std::string_view keyword_text(Keyword keyword);

/// The delimiter's spelling.
std::string_view delim_text(Delim delim);

/// The length of the line end at `text[i]`: 2 for CR LF, 1 for CR, LF, VT or FF, 0 for any other
/// byte and past the end. VHDL ends a line at each of these (files saved by old editors end theirs
/// with CR alone), and so a `--` comment and a tool directive; GHDL reads them so too. Every
/// reader of VHDL text that looks for line ends itself goes by this.
std::size_t line_end_length(std::string_view text, std::size_t i);

/// Scans the whole text. The result always ends with one EndOfFile token. A token's line counts
/// the line ends before it as `line_end_length` finds them (CR LF is one).
std::vector<Token> tokenize(std::string_view source, Standard standard,
                            std::vector<Diagnostic>& diagnostics);

class Lexer;

/// Reads a text one token at a time, the tokens `tokenize` gives in the same order, for a caller
/// that looks at each token as it comes: a generated table of a million elements is two million
/// tokens, which such a caller never holds. `source` must outlive the reader.
class TokenReader {
 public:
  TokenReader(std::string_view source, Standard standard, std::vector<Diagnostic>& diagnostics);
  ~TokenReader();
  TokenReader(const TokenReader&) = delete;
  TokenReader& operator=(const TokenReader&) = delete;

  /// The next token; after the last, the EndOfFile token, at every call.
  Token next() {
    if (at_ == count_) refill();
    return buffer_[at_++];
  }

 private:
  // Lexes the next tokens into the buffer: one call into the lexer for many tokens, each of which
  // then costs a copy.
  void refill();

  std::unique_ptr<Lexer> lexer_;
  std::array<Token, 128> buffer_;
  std::size_t at_ = 0;
  std::size_t count_ = 0;
};

}  // namespace platform::vhdl
