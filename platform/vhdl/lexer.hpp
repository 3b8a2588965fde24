// File: platform/vhdl/lexer.hpp
// The VHDL lexer: turns a source text into tokens with byte spans. Comments (line and block) and
// tool directives are dropped; malformed input becomes diagnostics and never stops the scan.
#pragma once

#include <cstdint>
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

/// Whether an apostrophe right after the token `previous` (none at the start of the text) is a
/// tick, the apostrophe of an attribute name (`s'length`, `p.all'length`) or a qualified
/// expression (`character'('"')`, `t'(others => '0')`): after an identifier, an extended
/// identifier, a string literal, `)`, `]` or `all`. Elsewhere it opens a character literal where
/// one stands (`character_literal_length`). The one rule of the lexer and of every cheaper reader
/// of VHDL text that must read apostrophes as the lexer does.
bool apostrophe_is_tick(const Token* previous);

/// The length, both apostrophes included, of the character literal that the apostrophe at
/// `text[i]` opens where one may stand (`apostrophe_is_tick` false): one character (a byte, or a
/// UTF-8 encoded character) and an apostrophe right after it, on the same line. 0 when none stands
/// there, the apostrophe then being a delimiter of its own.
std::size_t character_literal_length(std::string_view text, std::size_t i);

/// The length of the abstract literal (decimal or based, with its exponent) that the lexer reads
/// from the digit at `text[i]`. Letters right after it start another token: an identifier, or
/// with a quote after them the base of a sized bit string literal (`8ux"0f"`).
std::size_t abstract_literal_length(std::string_view text, std::size_t i);

/// Whether `text` (any letter case) is the base specifier of a bit string literal: `b`, `o`, `x`,
/// `d`, or one of `b`, `o`, `x` after `u` or `s`.
bool is_base_specifier(std::string_view text);

/// Scans the whole text. The result always ends with one EndOfFile token.
std::vector<Token> tokenize(std::string_view source, Standard standard,
                            std::vector<Diagnostic>& diagnostics);

}  // namespace platform::vhdl
