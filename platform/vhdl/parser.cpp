#include "platform/vhdl/parser.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "platform/fs/whole_file.hpp"
#include "platform/vhdl/lexer.hpp"

namespace platform::vhdl {
namespace {

// Nesting limits. Recursion (a parenthesis, a nested statement, declarative part or constraint)
// is limited to kMaxLevels levels; the operands of an operator chain and the suffixes of a name
// are parsed in a loop, but the tree they make is as deep as they are long, and copying or
// destroying a tree recurses, so the chain links open at one time are limited to kMaxChain.
// Parsing and the trees then fit in 512 KiB of stack (2 MiB under AddressSanitizer), far below any
// thread's stack, while real designs nest a few levels deep.
constexpr int kMaxLevels = 100;
constexpr int kMaxChain = 2048;
// The tokens a parse that lexes as it reads makes room for at once.
constexpr std::size_t kReservedTokens = std::size_t{1} << 16;
constexpr std::size_t kMaxDiagnostics = 1000;

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// Value of a decimal or based literal if it is an integer that fits 64 bits.
std::optional<std::uint64_t> integer_value(std::string_view text) {
  std::string digits;
  std::uint64_t base = 10;
  std::string_view exponent;
  std::size_t hash = text.find('#');
  if (hash != std::string_view::npos) {
    std::string b;
    for (char c : text.substr(0, hash)) {
      if (c != '_') b.push_back(c);
    }
    if (b.empty() || b.size() > 2) return std::nullopt;
    base = std::stoull(b);
    if (base < 2 || base > 16) return std::nullopt;
    std::size_t close = text.find('#', hash + 1);
    if (close == std::string_view::npos) return std::nullopt;
    for (char c : text.substr(hash + 1, close - hash - 1)) {
      if (c == '.') return std::nullopt;
      if (c != '_') digits.push_back(c);
    }
    std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) exponent = rest.substr(1);
  } else {
    std::size_t e = text.find_first_of("eE");
    std::string_view mantissa = text.substr(0, e);
    if (mantissa.find('.') != std::string_view::npos) return std::nullopt;
    for (char c : mantissa) {
      if (c != '_') digits.push_back(c);
    }
    if (e != std::string_view::npos) exponent = text.substr(e + 1);
  }
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    std::uint64_t d;
    char l = ascii_lower(c);
    if (l >= '0' && l <= '9') {
      d = static_cast<std::uint64_t>(l - '0');
    } else if (l >= 'a' && l <= 'f') {
      d = static_cast<std::uint64_t>(l - 'a' + 10);
    } else {
      return std::nullopt;
    }
    if (d >= base) return std::nullopt;
    if (value > (std::numeric_limits<std::uint64_t>::max() - d) / base) return std::nullopt;
    value = value * base + d;
  }
  if (!exponent.empty()) {
    if (exponent[0] == '-') return std::nullopt;
    if (exponent[0] == '+') exponent = exponent.substr(1);
    std::uint64_t exp = 0;
    for (char c : exponent) {
      if (c == '_') continue;
      if (c < '0' || c > '9') return std::nullopt;
      exp = exp * 10 + static_cast<std::uint64_t>(c - '0');
      if (exp > 64) break;
    }
    for (std::uint64_t i = 0; i < exp; ++i) {
      if (value == 0) break;
      if (value > std::numeric_limits<std::uint64_t>::max() / base) return std::nullopt;
      value *= base;
    }
  }
  return value;
}

std::optional<double> real_value(std::string_view text) {
  if (text.find('#') != std::string_view::npos) {
    // Based reals are rare; compute them digit by digit.
    std::size_t hash = text.find('#');
    std::size_t close = text.find('#', hash + 1);
    if (close == std::string_view::npos) return std::nullopt;
    std::string b;
    for (char c : text.substr(0, hash)) {
      if (c != '_') b.push_back(c);
    }
    if (b.empty() || b.size() > 2) return std::nullopt;
    double base = std::stod(b);
    double value = 0;
    double scale = 0;
    for (char c : text.substr(hash + 1, close - hash - 1)) {
      if (c == '_') continue;
      if (c == '.') {
        scale = 1;
        continue;
      }
      char l = ascii_lower(c);
      double d = (l >= '0' && l <= '9') ? l - '0' : (l >= 'a' && l <= 'f') ? l - 'a' + 10 : -1;
      if (d < 0 || d >= base) return std::nullopt;
      value = value * base + d;
      if (scale > 0) scale *= base;
    }
    if (scale > 0) value /= scale;
    std::string_view rest = text.substr(close + 1);
    if (rest.size() > 1) {
      std::string e;
      for (char c : rest.substr(1)) {
        if (c != '_') e.push_back(c);
      }
      value *= std::pow(base, std::strtod(e.c_str(), nullptr));
    }
    return value;
  }
  std::string clean;
  for (char c : text) {
    if (c != '_') clean.push_back(c);
  }
  char* end = nullptr;
  double v = std::strtod(clean.c_str(), &end);
  if (end == clean.c_str()) return std::nullopt;
  return v;
}

bool is_declaration_start(Keyword k) {
  switch (k) {
    case Keyword::Signal:
    case Keyword::Constant:
    case Keyword::Variable:
    case Keyword::Shared:
    case Keyword::File:
    case Keyword::Type:
    case Keyword::Subtype:
    case Keyword::Alias:
    case Keyword::Attribute:
    case Keyword::Component:
    case Keyword::Function:
    case Keyword::Procedure:
    case Keyword::Pure:
    case Keyword::Impure:
    case Keyword::Use:
    case Keyword::Package:
    case Keyword::For:
    case Keyword::Disconnect:
    case Keyword::Group:
    case Keyword::View:
    case Keyword::Default:
    case Keyword::Sequence:
    case Keyword::Property:
    case Keyword::Private:
      return true;
    default:
      return false;
  }
}

class Parser {
 public:
  Parser(std::string_view source, Standard standard, std::vector<Diagnostic>& diagnostics)
      : src_(source),
        standard_(standard),
        diags_(diagnostics),
        owned_(tokenize(source, standard, diagnostics)),
        toks_(owned_) {}
  // Reads the caller's tokens where they are: `tokenize`'s, which end with the end-of-file token
  // every walk stops at.
  Parser(std::string_view source, const std::vector<Token>& tokens, Standard standard,
         std::vector<Diagnostic>& diagnostics, DeclaredValues values = DeclaredValues::Whole)
      : src_(source), standard_(standard), diags_(diagnostics), toks_(tokens), values_(values) {
    assert(!tokens.empty() && tokens.back().kind == TokenKind::EndOfFile);
  }
  // Lexes `source` as it reads on (`parse_design_text`).
  Parser(std::string_view source, Standard standard, std::vector<Diagnostic>& diagnostics,
         DeclaredValues values, std::vector<Token>& tokens)
      : src_(source),
        standard_(standard),
        diags_(diagnostics),
        values_(values),
        reader_(std::in_place, source, standard, diagnostics),
        read_(&tokens) {
    read_->clear();
    // As `tokenize` reserves, up to a bound: a table's tokens are folded as they come.
    read_->reserve(std::min<std::size_t>(source.size() / 4 + 16, kReservedTokens));
    read_->push_back(reader_->next());
    toks_ = *read_;
  }

  DesignFile design_file() {
    DesignFile file;
    while (!eof()) {
      std::size_t start = pos_;
      std::vector<ContextItem> context = context_clause();
      if (eof()) {
        if (!context.empty()) warning("context clause without a design unit");
        break;
      }
      std::size_t unit_start = pos_;
      std::optional<DesignUnit> unit = design_unit();
      if (unit) {
        unit->span = span_from(context.empty() ? unit_start : start);
        unit->context = std::move(context);
        file.units.push_back(std::move(*unit));
      }
      if (pos_ == start) advance();
    }
    file.unread = std::move(unread_);
    return file;
  }

  Expr whole_expression() {
    Expr e = conditional_expression();
    if (!eof()) error("unexpected text after the expression");
    return e;
  }

  SubtypeIndication whole_subtype_indication() {
    SubtypeIndication s = subtype_indication();
    if (!eof()) error("unexpected text after the subtype indication");
    return s;
  }

 private:
  // ---- token access -------------------------------------------------------------------------

  const Token& tok(std::size_t ahead = 0) const {
    std::size_t i = pos_ + ahead;
    return i < toks_.size() ? toks_[i] : token_beyond(i);
  }
  // The token at `i` past those read so far: lexed now when the parser reads the text itself,
  // else (and past the end) the end-of-file token.
  const Token& token_beyond(std::size_t i) const {
    if (reader_) {
      while (read_->size() <= i && read_->back().kind != TokenKind::EndOfFile) {
        read_->push_back(reader_->next());
      }
      toks_ = *read_;
      if (i < toks_.size()) return toks_[i];
    }
    return toks_.back();
  }
  // How many tokens there are up to `i`: all of them, or at least `i + 1` where the text goes on.
  std::size_t tokens_to(std::size_t i) const {
    if (i >= toks_.size()) token_beyond(i);
    return toks_.size();
  }
  bool eof() const { return tok().kind == TokenKind::EndOfFile; }
  bool kw(Keyword k, std::size_t ahead = 0) const {
    return tok(ahead).kind == TokenKind::Keyword && tok(ahead).keyword == k;
  }
  bool dl(Delim d, std::size_t ahead = 0) const {
    return tok(ahead).kind == TokenKind::Delimiter && tok(ahead).delim == d;
  }
  bool is_ident(std::size_t ahead = 0) const {
    TokenKind k = tok(ahead).kind;
    return k == TokenKind::Identifier || k == TokenKind::ExtendedIdentifier;
  }
  void advance() {
    if (pos_ + 1 < tokens_to(pos_ + 1)) ++pos_;
  }
  std::string_view text(const Token& t) const {
    return src_.substr(t.span.begin, t.span.end - t.span.begin);
  }
  std::string_view text() const { return text(tok()); }

  Span span_from(std::size_t start_token) const {
    const Token& first = toks_[std::min(start_token, toks_.size() - 1)];
    Span s = first.span;
    if (pos_ > start_token) s.end = toks_[pos_ - 1].span.end;
    return s;
  }

  // Diagnostics are capped per parse, so that garbage input cannot make them outgrow the text.
  void report(Diagnostic::Severity severity, std::string message) {
    if (reported_ > kMaxDiagnostics) return;
    if (++reported_ > kMaxDiagnostics) {
      message = "too many errors; the rest are not reported";
    }
    diags_.push_back({severity, tok().span, std::move(message)});
  }
  void error(std::string message) { report(Diagnostic::Severity::Error, std::move(message)); }
  void warning(std::string message) { report(Diagnostic::Severity::Warning, std::move(message)); }
  std::string describe() const {
    if (eof()) return "end of file";
    return "'" + std::string(text()) + "'";
  }

  bool accept_kw(Keyword k) {
    if (!kw(k)) return false;
    advance();
    return true;
  }
  bool accept_dl(Delim d) {
    if (!dl(d)) return false;
    advance();
    return true;
  }
  bool expect_kw(Keyword k) {
    if (accept_kw(k)) return true;
    error("expected '" + std::string(keyword_text(k)) + "', found " + describe());
    return false;
  }
  bool expect_dl(Delim d) {
    if (accept_dl(d)) return true;
    error("expected '" + std::string(delim_text(d)) + "', found " + describe());
    return false;
  }

  // ---- nesting budget -----------------------------------------------------------------------

  class DepthGuard {
   public:
    explicit DepthGuard(Parser& p) : p_(p) {
      ok_ = ++p_.levels_ <= kMaxLevels;
      if (!ok_) p_.error("nesting too deep");
    }
    ~DepthGuard() { --p_.levels_; }
    DepthGuard(const DepthGuard&) = delete;
    DepthGuard& operator=(const DepthGuard&) = delete;
    bool ok() const { return ok_; }

   private:
    Parser& p_;
    bool ok_;
  };

  // One more link of a chain (an operand or a name suffix); false once too many are open.
  bool chain_step(int& used) {
    ++used;
    ++chain_;
    if (chain_ <= kMaxChain) return true;
    error("expression nested too deeply");
    return false;
  }
  void chain_release(int used) { chain_ -= used; }

  // ---- skipping -----------------------------------------------------------------------------

  // Skips a parenthesised group starting at '(' up to and including its ')'.
  void skip_balanced() {
    if (!dl(Delim::LParen)) return;
    int level = 0;
    while (!eof()) {
      if (dl(Delim::LParen)) {
        ++level;
      } else if (dl(Delim::RParen)) {
        --level;
        if (level == 0) {
          advance();
          return;
        }
      } else if (kw(Keyword::End) || kw(Keyword::Begin)) {
        error("unbalanced parentheses");
        return;
      }
      advance();
    }
  }

  // Skips to just after the next ';' outside parentheses. Stops before 'end' and 'begin', which
  // cannot occur inside a simple statement or declaration, so that a missing ';' does not take
  // the enclosing construct with it.
  void skip_to_semicolon() {
    int level = 0;
    while (!eof()) {
      if (dl(Delim::LParen)) {
        ++level;
      } else if (dl(Delim::RParen)) {
        if (level > 0) --level;
      } else if (dl(Delim::Semicolon) && level == 0) {
        advance();
        return;
      } else if (kw(Keyword::End) || kw(Keyword::Begin)) {
        return;
      }
      advance();
    }
  }

  // Skips to the keyword `k` outside parentheses and consumes it. Stops (without consuming) at a
  // ';', 'end' or 'begin' outside parentheses; returns whether `k` was found.
  bool skip_until_kw(Keyword k) {
    int level = 0;
    while (!eof()) {
      if (level == 0 && kw(k)) {
        advance();
        return true;
      }
      if (dl(Delim::LParen)) {
        ++level;
      } else if (dl(Delim::RParen)) {
        if (level > 0) --level;
      } else if (level == 0 && (dl(Delim::Semicolon) || kw(Keyword::End) || kw(Keyword::Begin))) {
        error("expected '" + std::string(keyword_text(k)) + "', found " + describe());
        return false;
      }
      advance();
    }
    return false;
  }

  bool skip_until_arrow() {
    int level = 0;
    while (!eof()) {
      if (level == 0 && dl(Delim::Arrow)) {
        advance();
        return true;
      }
      if (dl(Delim::LParen)) {
        ++level;
      } else if (dl(Delim::RParen)) {
        if (level > 0) --level;
      } else if (level == 0 && (dl(Delim::Semicolon) || kw(Keyword::End) || kw(Keyword::Begin))) {
        error("expected '=>', found " + describe());
        return false;
      }
      advance();
    }
    return false;
  }

  // After running out of nesting budget inside an expression: skip what is left of it, so the
  // enclosing levels find their own closing parenthesis.
  void skip_rest_of_expression() {
    int level = 0;
    while (!eof()) {
      if (dl(Delim::LParen)) {
        ++level;
      } else if (dl(Delim::RParen)) {
        if (level == 0) return;
        --level;
      } else if (level == 0 && (dl(Delim::Semicolon) || dl(Delim::Comma) || dl(Delim::Arrow) ||
                                kw(Keyword::To) || kw(Keyword::Downto) || kw(Keyword::Then) ||
                                kw(Keyword::Is) || kw(Keyword::Generate) || kw(Keyword::Loop))) {
        return;
      } else if (kw(Keyword::End) || kw(Keyword::Begin)) {
        return;
      }
      advance();
    }
  }

  // ---- constructs nested past the limit ------------------------------------------------------

  // What `skip_nested` passes over: the declarations up to the `begin` or `end` after them, or
  // statements up to the `end`, `elsif`, `else` or `when` after them.
  enum class Region : std::uint8_t { Declarations, Statements };
  // Whether the tree keeps what a region holds: passing over one it does not keep (sequential
  // statements, a process's declarations, an entity's passive statements) loses nothing, and is
  // not noted in `DesignFile::unread`.
  enum class Kept : bool { No, Yes };

  // At a design unit's header, which no construct inside a unit begins as: a unit that lacks an
  // end is left whole for the next one. `package p is` also opens a nested package, so it is not
  // among these.
  bool at_unit_header() const {
    if (kw(Keyword::Library)) return true;
    if (kw(Keyword::Entity) || kw(Keyword::Context)) return is_ident(1) && kw(Keyword::Is, 2);
    if (kw(Keyword::Architecture) || kw(Keyword::Configuration)) {
      return is_ident(1) && kw(Keyword::Of, 2);
    }
    return false;
  }

  // `end [k [k]] [name] ;` at `end`, whatever it ends. A unit's header after it (its `;` missing)
  // is left whole.
  void skip_end_clause() {
    advance();  // end
    if (at_unit_header()) return;
    if (accept_kw(Keyword::Postponed) || accept_kw(Keyword::Protected) ||
        accept_kw(Keyword::Package)) {
      accept_kw(Keyword::Process);
      accept_kw(Keyword::Body);
    } else if (tok().kind == TokenKind::Keyword) {
      advance();  // if, case, loop, block, generate, function, record, units, component, for ...
    }
    accept_dl(Delim::Question);  // end case ?
    if (is_ident() || tok().kind == TokenKind::StringLiteral) advance();
    accept_dl(Delim::Semicolon);
  }

  // At `function` or `procedure`: whether a body follows, `is` (not `is new`) ending its header.
  // The look ends at the first word outside parentheses that no header holds, so that looks from
  // one keyword after another never read the same tokens twice.
  bool at_subprogram_body() const {
    int level = 0;
    for (std::size_t ahead = 1;; ++ahead) {
      const Token& t = tok(ahead);
      if (t.kind == TokenKind::EndOfFile) return false;
      if (t.kind == TokenKind::Delimiter) {
        if (t.delim == Delim::LParen) ++level;
        if (t.delim == Delim::RParen && level > 0) --level;
        if (t.delim == Delim::Semicolon && level == 0) return false;
      } else if (level == 0 && t.kind == TokenKind::Keyword) {
        if (t.keyword == Keyword::Is) return !kw(Keyword::New, ahead + 1);
        if (t.keyword != Keyword::Return && t.keyword != Keyword::Generic &&
            t.keyword != Keyword::Parameter && t.keyword != Keyword::Of) {
          return false;
        }
      }
    }
  }

  // Passes over a region nested deeper than kMaxLevels, up to the word that ends it where it
  // began, so that the construct holding it reads its own end and the file goes on as usual. The
  // constructs inside are followed by their opening and closing words on a stack of their own,
  // never by recursion, however deep they nest; what they hold is not read. Stops too before a
  // unit's header and at the end of the file.
  void skip_nested(Region region, Kept kept) {
    // A generate statement's alternatives may end in `end [label];` of their own.
    enum class Open : std::uint8_t { Other, Generate };
    std::vector<Open> open;
    const std::size_t start = pos_;
    int level = 0;             // parentheses
    bool item_start = true;    // at the first token of a declaration or statement of the region
    bool for_pending = false;  // `for` of a loop or a generate statement, before its word
    bool after_colon = false;  // an entity class (`: component is`) or an instance's unit
    while (!eof()) {
      if (dl(Delim::LParen) || dl(Delim::RParen)) {
        level += dl(Delim::LParen) ? 1 : level > 0 ? -1 : 0;
        item_start = after_colon = false;
        advance();
        continue;
      }
      if (level > 0) {
        advance();
        continue;
      }
      if (at_unit_header()) break;
      if (kw(Keyword::End)) {
        if (kw(Keyword::For, 1)) {
          skip_end_clause();  // a configuration specification's `end for;` (VHDL-2008)
        } else if (open.empty()) {
          break;
        } else if (open.back() == Open::Generate && !kw(Keyword::Generate, 1)) {
          skip_end_clause();  // one alternative's end
        } else {
          open.pop_back();
          skip_end_clause();
        }
        item_start = true;
        for_pending = after_colon = false;
        continue;
      }
      if (open.empty() &&
          (region == Region::Declarations
               ? kw(Keyword::Begin)
               : item_start && (kw(Keyword::Elsif) || kw(Keyword::Else) || kw(Keyword::When)))) {
        break;
      }
      bool opens = false;
      if (tok().kind == TokenKind::Keyword) {
        switch (tok().keyword) {
          case Keyword::Process:
          case Keyword::Block:
          case Keyword::If:
          case Keyword::Case:
          case Keyword::Record:
          case Keyword::Protected:
            opens = true;
            break;
          case Keyword::Units:
            opens = !after_colon;  // `: units is` names an entity class
            break;
          case Keyword::Loop:
            opens = true;
            for_pending = false;
            break;
          case Keyword::For:
            for_pending = !at_configuration_specification();
            break;
          case Keyword::Generate:
            if (for_pending) {
              open.push_back(Open::Generate);
              for_pending = false;
            } else if (!open.empty()) {
              open.back() = Open::Generate;  // `if ... generate`, `case ... generate`
            }
            break;
          case Keyword::Component:
            opens = !after_colon;
            break;
          case Keyword::Function:
          case Keyword::Procedure:
            opens = !after_colon && at_subprogram_body();
            break;
          case Keyword::Package:
            opens = !after_colon && (kw(Keyword::Body, 1) ||
                                     (is_ident(1) && kw(Keyword::Is, 2) && !kw(Keyword::New, 3)));
            break;
          case Keyword::View:
            opens = !after_colon && is_ident(1) && kw(Keyword::Of, 2);
            break;
          default:
            break;
        }
      }
      if (opens) open.push_back(Open::Other);
      item_start = dl(Delim::Semicolon);
      if (item_start) for_pending = false;
      after_colon = dl(Delim::Colon);
      advance();
    }
    if (pos_ > start && kept == Kept::Yes) note_unread(start);
  }

  // Notes the tokens from `start` to the current one as passed over for their depth.
  void note_unread(std::size_t start) {
    Span span = toks_[start].span;
    span.end = toks_[pos_ - 1].span.end;
    unread_.push_back(span);
  }

  // Passes over a block configuration nested deeper than kMaxLevels, at its `for`: each `for` in
  // it opens a block or component configuration, which `end for` closes.
  void skip_block_configuration() {
    const std::size_t start = pos_;
    std::size_t open = 0;
    while (!eof() && !(pos_ > start && at_unit_header())) {
      if (kw(Keyword::End)) {
        skip_end_clause();
        if (open > 0 && --open == 0) break;
        continue;
      }
      if (kw(Keyword::For)) ++open;
      advance();
    }
    if (pos_ > start) note_unread(start);
  }

  // The ';' that ends a declaration. When it is missing and a new declaration (or the end of the
  // declarative part) follows, only the ';' is taken as missing; otherwise the rest is skipped.
  void end_declaration() {
    if (accept_dl(Delim::Semicolon)) return;
    error("expected ';', found " + describe());
    if (tok().kind == TokenKind::Keyword &&
        (is_declaration_start(tok().keyword) || kw(Keyword::Begin) || kw(Keyword::End))) {
      return;
    }
    skip_to_semicolon();
  }

  // After an error inside a declaration: skip to its ';' unless a new declaration (or the end of
  // the declarative part) starts here.
  void end_declaration_after_error() {
    if (accept_dl(Delim::Semicolon)) return;
    if (tok().kind == TokenKind::Keyword &&
        (is_declaration_start(tok().keyword) || kw(Keyword::Begin) || kw(Keyword::End))) {
      return;
    }
    skip_to_semicolon();
  }

  // `end [k1 [k2]] [name] ;`
  void end_of(Keyword k1, Keyword k2 = Keyword::None) {
    if (!kw(Keyword::End)) {
      error("expected 'end', found " + describe());
      return;
    }
    advance();
    accept_kw(Keyword::Postponed);
    if (k1 != Keyword::None && accept_kw(k1)) {
      if (k2 != Keyword::None) accept_kw(k2);
    }
    accept_dl(Delim::Question);  // end case ?
    if (is_ident() || tok().kind == TokenKind::StringLiteral) advance();
    expect_dl(Delim::Semicolon);
  }

  // ---- identifiers and names ----------------------------------------------------------------

  Identifier identifier() {
    Identifier id;
    if (is_ident()) {
      id.text = std::string(text());
      id.span = tok().span;
      advance();
      return id;
    }
    id.span = tok().span;
    id.span.end = id.span.begin;
    error("expected an identifier, found " + describe());
    return id;
  }

  std::vector<Identifier> identifier_list() {
    std::vector<Identifier> ids;
    ids.push_back(identifier());
    while (accept_dl(Delim::Comma)) ids.push_back(identifier());
    return ids;
  }

  Designator designator_here(DesignatorKind kind) {
    Designator d{kind, std::string(text()), tok().span};
    advance();
    return d;
  }

  // A simple name, or a name with selections, attributes and (when `calls`) calls, indices and
  // slices.
  Name name(bool calls) {
    std::size_t start = pos_;
    Name n;
    if (is_ident()) {
      n.designator = designator_here(DesignatorKind::Identifier);
    } else if (tok().kind == TokenKind::StringLiteral) {
      n.designator = designator_here(DesignatorKind::OperatorSymbol);
    } else if (tok().kind == TokenKind::CharacterLiteral) {
      n.designator = designator_here(DesignatorKind::Character);
    } else if (dl(Delim::DoubleLt)) {
      return external_name();
    } else {
      error("expected a name, found " + describe());
      n.span = tok().span;
      n.span.end = n.span.begin;
      return n;
    }
    n.span = span_from(start);
    name_suffixes(n, start, calls);
    return n;
  }

  // Extends `n`, which started at token `start`, with the suffixes that follow.
  void name_suffixes(Name& n, std::size_t start, bool calls) {
    int used = 0;
    while (true) {
      if (dl(Delim::Dot)) {
        if (!chain_step(used)) break;
        advance();
        Name s;
        s.prefix = Box<Name>(std::move(n));
        if (kw(Keyword::All)) {
          s.kind = Name::Kind::All;
          advance();
        } else if (is_ident()) {
          s.kind = Name::Kind::Selected;
          s.designator = designator_here(DesignatorKind::Identifier);
        } else if (tok().kind == TokenKind::CharacterLiteral) {
          s.kind = Name::Kind::Selected;
          s.designator = designator_here(DesignatorKind::Character);
        } else if (tok().kind == TokenKind::StringLiteral) {
          s.kind = Name::Kind::Selected;
          s.designator = designator_here(DesignatorKind::OperatorSymbol);
        } else {
          error("expected a suffix after '.', found " + describe());
          s.kind = Name::Kind::Selected;
        }
        s.span = span_from(start);
        n = std::move(s);
      } else if (dl(Delim::Tick) || dl(Delim::LBracket)) {
        // An attribute, possibly after a signature; a tick followed by '(' is a qualified
        // expression, which the expression parser handles.
        if (dl(Delim::Tick) && dl(Delim::LParen, 1)) break;
        if (!chain_step(used)) break;
        Box<Signature> sig;
        if (dl(Delim::LBracket)) {
          sig = Box<Signature>(signature());
          if (!dl(Delim::Tick)) {
            // A name with a signature but no attribute (alias targets): keep the name.
            break;
          }
        }
        advance();  // '
        Name a;
        a.kind = Name::Kind::Attribute;
        a.prefix = Box<Name>(std::move(n));
        a.signature = std::move(sig);
        if (is_ident() || tok().kind == TokenKind::Keyword) {
          a.designator = designator_here(DesignatorKind::Identifier);
        } else {
          error("expected an attribute name, found " + describe());
        }
        a.span = span_from(start);
        n = std::move(a);
      } else if (calls && dl(Delim::LParen)) {
        if (!chain_step(used)) break;
        DepthGuard guard(*this);
        if (!guard.ok()) {
          skip_balanced();
          break;
        }
        n = call_or_slice(std::move(n), start);
      } else {
        break;
      }
    }
    chain_release(used);
  }

  Name call_or_slice(Name prefix, std::size_t start) {
    advance();  // (
    Name n;
    n.prefix = Box<Name>(std::move(prefix));
    // A slice has a range: `a(7 downto 0)`, `a(x'range)`, `a(t range 1 to 2)`.
    std::size_t first = pos_;
    Expr e = expression();
    if (kw(Keyword::To) || kw(Keyword::Downto)) {
      DiscreteRange r;
      r.kind = DiscreteRange::Kind::Explicit;
      r.range = explicit_range(std::move(e), first);
      r.span = r.range.span;
      n.kind = Name::Kind::Slice;
      n.slice = Box<DiscreteRange>(std::move(r));
    } else if (kw(Keyword::Range) && e.kind == Expr::Kind::Name) {
      DiscreteRange r;
      r.kind = DiscreteRange::Kind::Subtype;
      SubtypeIndication s;
      s.type_mark = std::move(*e.name);
      Constraint c;
      std::size_t cstart = pos_;
      advance();
      c.kind = Constraint::Kind::Range;
      c.range = range();
      c.span = span_from(cstart);
      s.constraint = std::move(c);
      s.span = span_from(first);
      r.subtype = Box<SubtypeIndication>(std::move(s));
      r.span = span_from(first);
      n.kind = Name::Kind::Slice;
      n.slice = Box<DiscreteRange>(std::move(r));
    } else {
      n.kind = Name::Kind::CallOrIndex;
      n.args.push_back(association_rest(std::move(e), first));
      while (accept_dl(Delim::Comma)) {
        std::size_t astart = pos_;
        Expr a = expression();
        n.args.push_back(association_rest(std::move(a), astart));
      }
    }
    expect_dl(Delim::RParen);
    n.span = span_from(start);
    return n;
  }

  // The rest of `formal => actual` after its first expression.
  Association association_rest(Expr first, std::size_t start) {
    Association a;
    if (accept_dl(Delim::Arrow)) {
      a.formal = Box<Expr>(std::move(first));
      a.actual = Box<Expr>(expression());
    } else {
      a.actual = Box<Expr>(std::move(first));
    }
    a.span = span_from(start);
    return a;
  }

  Signature signature() {
    std::size_t start = pos_;
    Signature s;
    advance();  // [
    if (!dl(Delim::RBracket) && !kw(Keyword::Return)) {
      s.parameters.push_back(type_mark());
      while (accept_dl(Delim::Comma)) s.parameters.push_back(type_mark());
    }
    if (accept_kw(Keyword::Return)) s.return_type = Box<Name>(type_mark());
    expect_dl(Delim::RBracket);
    s.span = span_from(start);
    return s;
  }

  Name external_name() {
    std::size_t start = pos_;
    Name n;
    n.kind = Name::Kind::External;
    advance();  // <<
    if (kw(Keyword::Signal) || kw(Keyword::Constant) || kw(Keyword::Variable)) {
      n.external_class = std::string(text());
      advance();
    } else {
      error("expected 'signal', 'constant' or 'variable', found " + describe());
    }
    std::size_t path_start = pos_;
    while (!eof() && !dl(Delim::Colon) && !dl(Delim::DoubleGt) && !dl(Delim::Semicolon)) advance();
    if (pos_ > path_start) {
      n.external_path = std::string(src_.substr(
          toks_[path_start].span.begin, toks_[pos_ - 1].span.end - toks_[path_start].span.begin));
    }
    if (expect_dl(Delim::Colon)) {
      DepthGuard guard(*this);
      if (guard.ok()) {
        n.external_subtype = Box<SubtypeIndication>(subtype_indication());
      } else {
        while (!eof() && !dl(Delim::DoubleGt) && !dl(Delim::Semicolon)) advance();
      }
    }
    expect_dl(Delim::DoubleGt);
    n.span = span_from(start);
    return n;
  }

  // A type mark: a name with selections and attributes but no calls
  // (`ieee.std_logic_1164.std_logic`, `t'base`, `rec.field'subtype`).
  Name type_mark() { return name(false); }

  // ---- expressions --------------------------------------------------------------------------

  // An expression, or a VHDL-2019 conditional expression `a when c else b`.
  Expr conditional_expression() {
    std::size_t start = pos_;
    Expr first = expression();
    if (!kw(Keyword::When)) return first;
    Expr c;
    c.kind = Expr::Kind::Conditional;
    ConditionalBranch b;
    b.value = Box<Expr>(std::move(first));
    c.branches.push_back(std::move(b));
    int used = 0;
    while (accept_kw(Keyword::When)) {
      if (!chain_step(used)) {
        skip_rest_of_expression();
        break;
      }
      c.branches.back().condition = Box<Expr>(expression());
      if (!accept_kw(Keyword::Else)) break;
      ConditionalBranch next;
      next.value = Box<Expr>(expression());
      c.branches.push_back(std::move(next));
    }
    chain_release(used);
    c.span = span_from(start);
    return c;
  }

  Expr expression() {
    DepthGuard guard(*this);
    if (!guard.ok()) {
      std::size_t start = pos_;
      skip_rest_of_expression();
      Expr e;
      e.span = span_from(start);
      return e;
    }
    std::size_t start = pos_;
    if (dl(Delim::Condition)) {
      advance();
      Expr e;
      e.kind = Expr::Kind::Unary;
      e.unary_op = UnaryOp::Condition;
      e.lhs = Box<Expr>(primary());
      e.span = span_from(start);
      return e;
    }
    return logical(start);
  }

  static std::optional<BinaryOp> logical_op(const Token& t) {
    if (t.kind != TokenKind::Keyword) return std::nullopt;
    switch (t.keyword) {
      case Keyword::And:
        return BinaryOp::And;
      case Keyword::Or:
        return BinaryOp::Or;
      case Keyword::Nand:
        return BinaryOp::Nand;
      case Keyword::Nor:
        return BinaryOp::Nor;
      case Keyword::Xor:
        return BinaryOp::Xor;
      case Keyword::Xnor:
        return BinaryOp::Xnor;
      default:
        return std::nullopt;
    }
  }
  static std::optional<BinaryOp> relational_op(const Token& t) {
    if (t.kind != TokenKind::Delimiter) return std::nullopt;
    switch (t.delim) {
      case Delim::Eq:
        return BinaryOp::Eq;
      case Delim::Ne:
        return BinaryOp::Ne;
      case Delim::Lt:
        return BinaryOp::Lt;
      case Delim::Le:
        return BinaryOp::Le;
      case Delim::Gt:
        return BinaryOp::Gt;
      case Delim::Ge:
        return BinaryOp::Ge;
      case Delim::MatchEq:
        return BinaryOp::MatchEq;
      case Delim::MatchNe:
        return BinaryOp::MatchNe;
      case Delim::MatchLt:
        return BinaryOp::MatchLt;
      case Delim::MatchLe:
        return BinaryOp::MatchLe;
      case Delim::MatchGt:
        return BinaryOp::MatchGt;
      case Delim::MatchGe:
        return BinaryOp::MatchGe;
      default:
        return std::nullopt;
    }
  }
  static std::optional<BinaryOp> shift_op(const Token& t) {
    if (t.kind != TokenKind::Keyword) return std::nullopt;
    switch (t.keyword) {
      case Keyword::Sll:
        return BinaryOp::Sll;
      case Keyword::Srl:
        return BinaryOp::Srl;
      case Keyword::Sla:
        return BinaryOp::Sla;
      case Keyword::Sra:
        return BinaryOp::Sra;
      case Keyword::Rol:
        return BinaryOp::Rol;
      case Keyword::Ror:
        return BinaryOp::Ror;
      default:
        return std::nullopt;
    }
  }
  static std::optional<BinaryOp> adding_op(const Token& t) {
    if (t.kind != TokenKind::Delimiter) return std::nullopt;
    switch (t.delim) {
      case Delim::Plus:
        return BinaryOp::Add;
      case Delim::Minus:
        return BinaryOp::Sub;
      case Delim::Ampersand:
        return BinaryOp::Concat;
      default:
        return std::nullopt;
    }
  }
  static std::optional<BinaryOp> multiplying_op(const Token& t) {
    if (t.kind == TokenKind::Delimiter) {
      if (t.delim == Delim::Star) return BinaryOp::Mul;
      if (t.delim == Delim::Slash) return BinaryOp::Div;
      return std::nullopt;
    }
    if (t.kind == TokenKind::Keyword) {
      if (t.keyword == Keyword::Mod) return BinaryOp::Mod;
      if (t.keyword == Keyword::Rem) return BinaryOp::Rem;
    }
    return std::nullopt;
  }

  Expr binary(BinaryOp op, Expr lhs, Expr rhs, std::size_t start) {
    Expr e;
    e.kind = Expr::Kind::Binary;
    e.binary_op = op;
    e.lhs = Box<Expr>(std::move(lhs));
    e.rhs = Box<Expr>(std::move(rhs));
    e.span = span_from(start);
    return e;
  }

  // Parses `next {op next}` left-associatively with the operators `op_of` recognises.
  template <class Next, class OpOf>
  Expr chain(std::size_t start, Next next, OpOf op_of) {
    Expr lhs = (this->*next)(start);
    int used = 0;
    while (auto op = op_of(tok())) {
      if (!chain_step(used)) {
        skip_rest_of_expression();
        break;
      }
      advance();
      std::size_t rstart = pos_;
      Expr rhs = (this->*next)(rstart);
      lhs = binary(*op, std::move(lhs), std::move(rhs), start);
    }
    chain_release(used);
    return lhs;
  }

  Expr logical(std::size_t start) { return chain(start, &Parser::relation, logical_op); }

  // The operand alone is returned in place (one named result throughout), which spares a move of
  // the whole tree at each level of precedence.
  Expr relation(std::size_t start) {
    Expr lhs = shift(start);
    if (auto op = relational_op(tok())) {
      advance();
      std::size_t rstart = pos_;
      Expr rhs = shift(rstart);
      lhs = binary(*op, std::move(lhs), std::move(rhs), start);
    }
    return lhs;
  }

  Expr shift(std::size_t start) {
    Expr lhs = simple(start);
    if (auto op = shift_op(tok())) {
      advance();
      std::size_t rstart = pos_;
      Expr rhs = simple(rstart);
      lhs = binary(*op, std::move(lhs), std::move(rhs), start);
    }
    return lhs;
  }

  Expr simple(std::size_t start) {
    Expr lhs = dl(Delim::Plus) || dl(Delim::Minus) ? signed_term(start) : term(start);
    int used = 0;
    while (auto op = adding_op(tok())) {
      if (!chain_step(used)) {
        skip_rest_of_expression();
        break;
      }
      advance();
      std::size_t rstart = pos_;
      Expr rhs = term(rstart);
      lhs = binary(*op, std::move(lhs), std::move(rhs), start);
    }
    chain_release(used);
    return lhs;
  }

  // `+ term` or `- term`, at the sign.
  Expr signed_term(std::size_t start) {
    Expr e;
    e.kind = Expr::Kind::Unary;
    e.unary_op = dl(Delim::Plus) ? UnaryOp::Plus : UnaryOp::Minus;
    advance();
    std::size_t tstart = pos_;
    e.lhs = Box<Expr>(term(tstart));
    e.span = span_from(start);
    return e;
  }

  Expr term(std::size_t start) { return chain(start, &Parser::factor, multiplying_op); }

  Expr factor(std::size_t start) {
    std::optional<UnaryOp> op;
    if (kw(Keyword::Abs))
      op = UnaryOp::Abs;
    else if (kw(Keyword::Not))
      op = UnaryOp::Not;
    else if (kw(Keyword::And))
      op = UnaryOp::And;
    else if (kw(Keyword::Or))
      op = UnaryOp::Or;
    else if (kw(Keyword::Nand))
      op = UnaryOp::Nand;
    else if (kw(Keyword::Nor))
      op = UnaryOp::Nor;
    else if (kw(Keyword::Xor))
      op = UnaryOp::Xor;
    else if (kw(Keyword::Xnor))
      op = UnaryOp::Xnor;
    Expr e = op ? unary_factor(*op, start) : primary();
    if (!op && dl(Delim::DoubleStar)) {
      advance();
      Expr exponent = primary();
      e = binary(BinaryOp::Pow, std::move(e), std::move(exponent), start);
    }
    return e;
  }

  // `op factor`, at the operator.
  Expr unary_factor(UnaryOp op, std::size_t start) {
    DepthGuard guard(*this);
    advance();
    Expr e;
    e.kind = Expr::Kind::Unary;
    e.unary_op = op;
    if (guard.ok()) {
      std::size_t pstart = pos_;
      e.lhs = Box<Expr>(factor(pstart));
    } else {
      skip_rest_of_expression();
    }
    e.span = span_from(start);
    return e;
  }

  Literal abstract_literal() {
    Literal lit;
    std::string_view t = text();
    lit.text = std::string(t);
    bool based = t.find('#') != std::string_view::npos;
    bool is_real =
        based ? t.find('.') != std::string_view::npos : t.find('.') != std::string_view::npos;
    if (is_real) {
      lit.kind = Literal::Kind::Real;
      lit.real = real_value(t);
    } else {
      lit.kind = Literal::Kind::Integer;
      lit.integer = integer_value(t);
    }
    advance();
    return lit;
  }

  Expr primary() {
    if (kw(Keyword::New)) return allocator();
    if (kw(Keyword::Inertial)) {
      // `port => inertial expr` in a port map: the word only marks the association.
      advance();
      return primary();
    }
    if (dl(Delim::LParen)) return paren_or_aggregate();
    return other_primary();
  }

  // A primary other than an allocator or a parenthesised expression or aggregate. Every path
  // returns the one result, which is built in place.
  Expr other_primary() {
    std::size_t start = pos_;
    Expr e;
    switch (tok().kind) {
      case TokenKind::AbstractLiteral: {
        e.kind = Expr::Kind::Literal;
        e.literal = abstract_literal();
        if (is_ident()) {
          // A physical literal: `10 ns`.
          e.literal.kind = Literal::Kind::Physical;
          if (!e.literal.integer && !e.literal.real) e.literal.real = real_value(e.literal.text);
          e.literal.unit = std::string(text());
          advance();
        }
        e.span = span_from(start);
        return e;
      }
      case TokenKind::CharacterLiteral:
        e.kind = Expr::Kind::Literal;
        e.literal.kind = Literal::Kind::Character;
        e.literal.text = std::string(text());
        advance();
        e.span = span_from(start);
        return e;
      case TokenKind::StringLiteral:
        if (dl(Delim::LParen, 1)) break;  // "and"(a, b): an operator called by name
        e.kind = Expr::Kind::Literal;
        e.literal.kind = Literal::Kind::String;
        e.literal.text = std::string(text());
        advance();
        e.span = span_from(start);
        return e;
      case TokenKind::BitStringLiteral:
        e.kind = Expr::Kind::Literal;
        e.literal.kind = Literal::Kind::BitString;
        e.literal.text = std::string(text());
        advance();
        e.span = span_from(start);
        return e;
      case TokenKind::Keyword:
        if (kw(Keyword::Null)) {
          e.kind = Expr::Kind::Literal;
          e.literal.kind = Literal::Kind::Null;
          e.literal.text = std::string(text());
          advance();
          e.span = span_from(start);
          return e;
        }
        if (kw(Keyword::Open)) {
          e.kind = Expr::Kind::Open;
          advance();
          e.span = span_from(start);
          return e;
        }
        error("expected an expression, found " + describe());
        e.span = tok().span;
        e.span.end = e.span.begin;
        return e;
      case TokenKind::Delimiter:
        if (dl(Delim::Box)) {
          e.kind = Expr::Kind::BoxMark;
          advance();
          e.span = span_from(start);
          return e;
        }
        if (dl(Delim::DoubleLt)) break;
        error("expected an expression, found " + describe());
        e.span = tok().span;
        e.span.end = e.span.begin;
        return e;
      case TokenKind::EndOfFile:
        error("expected an expression, found end of file");
        e.span = tok().span;
        return e;
      default:
        break;
    }
    Name n = name(true);
    if (dl(Delim::Tick) && dl(Delim::LParen, 1)) {
      // A qualified expression: type_mark'(expression) or type_mark'(aggregate).
      advance();
      e.kind = Expr::Kind::Qualified;
      e.name = Box<Name>(std::move(n));
      e.lhs = Box<Expr>(paren_or_aggregate());
      e.span = span_from(start);
      return e;
    }
    e.kind = Expr::Kind::Name;
    e.name = Box<Name>(std::move(n));
    e.span = span_from(start);
    return e;
  }

  Expr allocator() {
    std::size_t start = pos_;
    advance();  // new
    Expr e;
    e.kind = Expr::Kind::Allocator;
    std::size_t tstart = pos_;
    Name mark = type_mark();
    if (dl(Delim::Tick) && dl(Delim::LParen, 1)) {
      advance();
      Expr q;
      q.kind = Expr::Kind::Qualified;
      q.name = Box<Name>(std::move(mark));
      q.lhs = Box<Expr>(paren_or_aggregate());
      q.span = span_from(tstart);
      e.lhs = Box<Expr>(std::move(q));
    } else {
      SubtypeIndication s;
      s.type_mark = std::move(mark);
      if (dl(Delim::LParen)) s.constraint = array_or_record_constraint();
      s.span = span_from(tstart);
      e.allocated = Box<SubtypeIndication>(std::move(s));
    }
    e.span = span_from(start);
    return e;
  }

  // The value a declaration gives (an object's initial value, an attribute's value), read whole
  // or for its shape (`DeclaredValues`).
  Expr declared_value() {
    const bool outer = skimming_;
    skimming_ = values_ == DeclaredValues::Shape;
    Expr value = conditional_expression();
    skimming_ = outer;
    return value;
  }

  // `( ... )`: a parenthesised expression when it holds one positional element, else an aggregate.
  Expr paren_or_aggregate() {
    std::size_t start = pos_;
    DepthGuard guard(*this);
    if (!guard.ok()) {
      skip_balanced();
      Expr e;
      e.span = span_from(start);
      return e;
    }
    advance();  // (
    std::vector<ElementAssociation> elements;
    bool named = false;
    bool skimmed = false;
    while (true) {
      // An element dropped anyway that is one literal is passed over without building it: a
      // generated table is mostly such elements.
      if (skimming_ && (named || skimmed || !elements.empty())) {
        if (const std::size_t length = lone_literal_element()) {
          pos_ += length;
          elements.clear();
          skimmed = true;
          if (!dl(Delim::Comma)) break;
          fold_passed_over(pos_ - length);
          advance();
          continue;
        }
      }
      std::size_t estart = pos_;
      ElementAssociation el;
      std::vector<Choice> choices;
      Expr first;
      bool have_first = false;
      if (kw(Keyword::Others)) {
        Choice c;
        c.kind = Choice::Kind::Others;
        c.span = tok().span;
        advance();
        choices.push_back(std::move(c));
      } else {
        first = conditional_expression();
        have_first = true;
        if (kw(Keyword::To) || kw(Keyword::Downto)) {
          DiscreteRange r;
          r.kind = DiscreteRange::Kind::Explicit;
          r.range = explicit_range(std::move(first), estart);
          r.span = r.range.span;
          Choice c;
          c.kind = Choice::Kind::Range;
          c.span = r.span;
          c.range = Box<DiscreteRange>(std::move(r));
          choices.push_back(std::move(c));
          have_first = false;
        }
      }
      if (dl(Delim::Bar) || dl(Delim::Arrow) || !choices.empty()) {
        if (have_first) {
          Choice c;
          c.kind = Choice::Kind::Expression;
          c.span = first.span;
          c.expr = Box<Expr>(std::move(first));
          choices.push_back(std::move(c));
        }
        while (accept_dl(Delim::Bar)) choices.push_back(choice());
        expect_dl(Delim::Arrow);
        el.choices = std::move(choices);
        el.value = Box<Expr>(conditional_expression());
        named = true;
      } else {
        el.value = Box<Expr>(std::move(first));
      }
      el.span = span_from(estart);
      elements.push_back(std::move(el));
      // In a value read for its shape an aggregate's elements are dropped as they are read, so
      // that a table of a million elements never holds more than two of them: only one
      // positional element (a parenthesised expression) is kept.
      if (skimming_ && (named || skimmed || elements.size() > 1)) {
        elements.clear();
        skimmed = true;
      }
      if (!accept_dl(Delim::Comma)) break;
    }
    expect_dl(Delim::RParen);
    Expr e;
    if (elements.size() == 1 && !named && !skimmed) {
      e.kind = Expr::Kind::Paren;
      e.lhs = std::move(elements.front().value);
    } else {
      e.kind = Expr::Kind::Aggregate;
      e.elements = std::move(elements);
    }
    e.span = span_from(start);
    return e;
  }

  // Where the parser lexes the text itself, the element from token `first` to the comma at the
  // current token, passed over, becomes one `SkippedElements` token (with the elements passed
  // over just before it, a comma between), followed by the comma: the tokens a table of a million
  // elements leaves are a few. Only tokens at the end of those read are folded, so that no index
  // the parser holds moves.
  void fold_passed_over(std::size_t first) {
    if (!reader_ || read_->size() != pos_ + 1) return;
    std::vector<Token>& tokens = *read_;
    const Token comma = tokens[pos_];
    const std::uint32_t end = tokens[pos_ - 1].span.end;
    if (first >= 2 && tokens[first - 2].kind == TokenKind::SkippedElements) {
      tokens[first - 2].span.end = end;
      tokens[first - 1] = comma;
      tokens.resize(first);
    } else {
      Token skipped;
      skipped.kind = TokenKind::SkippedElements;
      skipped.span = tokens[first].span;
      skipped.span.end = end;
      tokens[first] = skipped;
      tokens[first + 1] = comma;
      tokens.resize(first + 2);
    }
    pos_ = tokens.size() - 1;
    toks_ = tokens;
  }

  // The tokens of the element at the current token when it is one literal, a sign before it
  // allowed, that its aggregate's comma or closing parenthesis ends; 0 otherwise. Such an element
  // is one positional element, reads without a diagnostic and holds no name; the nesting budget
  // it would take must be left, or reading it would report its excess.
  std::size_t lone_literal_element() const {
    if (levels_ >= kMaxLevels) return 0;
    const std::size_t sign = dl(Delim::Minus) || dl(Delim::Plus) ? 1 : 0;
    switch (tok(sign).kind) {
      case TokenKind::AbstractLiteral:
      case TokenKind::CharacterLiteral:
      case TokenKind::StringLiteral:
      case TokenKind::BitStringLiteral:
        break;
      default:
        return 0;
    }
    return dl(Delim::Comma, sign + 1) || dl(Delim::RParen, sign + 1) ? sign + 1 : 0;
  }

  Choice choice() {
    std::size_t start = pos_;
    Choice c;
    if (accept_kw(Keyword::Others)) {
      c.kind = Choice::Kind::Others;
      c.span = span_from(start);
      return c;
    }
    Expr e = expression();
    if (kw(Keyword::To) || kw(Keyword::Downto)) {
      DiscreteRange r;
      r.kind = DiscreteRange::Kind::Explicit;
      r.range = explicit_range(std::move(e), start);
      r.span = r.range.span;
      c.kind = Choice::Kind::Range;
      c.range = Box<DiscreteRange>(std::move(r));
    } else {
      c.kind = Choice::Kind::Expression;
      c.expr = Box<Expr>(std::move(e));
    }
    c.span = span_from(start);
    return c;
  }

  // ---- ranges, constraints, subtype indications ---------------------------------------------

  // `left to right` with `left` already parsed; the current token is `to` or `downto`.
  Range explicit_range(Expr left, std::size_t start) {
    Range r;
    r.kind = Range::Kind::Explicit;
    r.direction = kw(Keyword::To) ? Direction::To : Direction::Downto;
    advance();
    r.left = Box<Expr>(std::move(left));
    r.right = Box<Expr>(expression());
    r.span = span_from(start);
    return r;
  }

  static bool is_range_attribute(const Expr& e) {
    return e.kind == Expr::Kind::Name && e.name && e.name->kind == Name::Kind::Attribute &&
           (iequals(e.name->designator.text, "range") ||
            iequals(e.name->designator.text, "reverse_range"));
  }

  Range range() {
    std::size_t start = pos_;
    Expr e = expression();
    if (kw(Keyword::To) || kw(Keyword::Downto)) return explicit_range(std::move(e), start);
    Range r;
    if (is_range_attribute(e)) {
      r.kind = Range::Kind::Attribute;
      r.attribute = std::move(e.name);
    } else {
      error("expected a range, found " + describe());
      r.kind = Range::Kind::Explicit;
      r.left = Box<Expr>(std::move(e));
    }
    r.span = span_from(start);
    return r;
  }

  DiscreteRange discrete_range() {
    std::size_t start = pos_;
    DiscreteRange d;
    if (accept_kw(Keyword::Open)) {
      d.kind = DiscreteRange::Kind::Open;
      d.span = span_from(start);
      return d;
    }
    Expr e = expression();
    if (kw(Keyword::To) || kw(Keyword::Downto)) {
      d.kind = DiscreteRange::Kind::Explicit;
      d.range = explicit_range(std::move(e), start);
    } else if (is_range_attribute(e)) {
      d.kind = DiscreteRange::Kind::Attribute;
      d.range.kind = Range::Kind::Attribute;
      d.range.attribute = std::move(e.name);
      d.range.span = span_from(start);
    } else {
      d.kind = DiscreteRange::Kind::Subtype;
      SubtypeIndication s;
      if (e.kind == Expr::Kind::Name && e.name) {
        s.type_mark = std::move(*e.name);
      } else {
        error("expected a discrete range");
      }
      if (kw(Keyword::Range)) {
        std::size_t cstart = pos_;
        advance();
        Constraint c;
        c.kind = Constraint::Kind::Range;
        c.range = range();
        c.span = span_from(cstart);
        s.constraint = std::move(c);
      }
      s.span = span_from(start);
      d.subtype = Box<SubtypeIndication>(std::move(s));
    }
    d.span = span_from(start);
    return d;
  }

  // Whether the tokens from the current one are `identifier ( ... ) [( ... )...]` followed by
  // ',' or ')': an element of a record constraint rather than a discrete range.
  bool at_record_element_constraint() const {
    if (!is_ident() || !dl(Delim::LParen, 1)) return false;
    std::size_t i = pos_ + 1;
    while (i < tokens_to(i) && toks_[i].kind == TokenKind::Delimiter &&
           toks_[i].delim == Delim::LParen) {
      int level = 0;
      for (; i < tokens_to(i); ++i) {
        const Token& t = toks_[i];
        if (t.kind == TokenKind::EndOfFile) return false;
        if (t.kind != TokenKind::Delimiter) continue;
        if (t.delim == Delim::LParen) ++level;
        if (t.delim == Delim::RParen && --level == 0) break;
      }
      ++i;
    }
    if (i >= tokens_to(i)) return false;
    const Token& t = toks_[i];
    return t.kind == TokenKind::Delimiter && (t.delim == Delim::Comma || t.delim == Delim::RParen);
  }

  // At '(': an index constraint (with an optional element constraint) or a record constraint.
  Constraint array_or_record_constraint() {
    std::size_t start = pos_;
    Constraint c;
    DepthGuard guard(*this);
    if (!guard.ok()) {
      skip_balanced();
      c.kind = Constraint::Kind::Index;
      c.span = span_from(start);
      return c;
    }
    advance();  // (
    if (at_record_element_constraint()) {
      c.kind = Constraint::Kind::Element;
      do {
        RecordElementConstraint rec;
        rec.element = identifier();
        rec.constraint = Box<Constraint>(array_or_record_constraint());
        c.record_elements.push_back(std::move(rec));
      } while (accept_dl(Delim::Comma));
      expect_dl(Delim::RParen);
    } else {
      c.kind = Constraint::Kind::Index;
      c.ranges.push_back(discrete_range());
      while (accept_dl(Delim::Comma)) c.ranges.push_back(discrete_range());
      expect_dl(Delim::RParen);
      if (dl(Delim::LParen)) c.element = Box<Constraint>(array_or_record_constraint());
    }
    c.span = span_from(start);
    return c;
  }

  SubtypeIndication subtype_indication() {
    std::size_t start = pos_;
    SubtypeIndication s;
    if (dl(Delim::LParen)) skip_balanced();  // element resolution: (resolved) std_logic_vector
    Name first = type_mark();
    if (is_ident()) {
      s.resolution = Box<Name>(std::move(first));
      s.type_mark = type_mark();
    } else {
      s.type_mark = std::move(first);
    }
    if (kw(Keyword::Range)) {
      std::size_t cstart = pos_;
      advance();
      Constraint c;
      c.kind = Constraint::Kind::Range;
      c.range = range();
      c.span = span_from(cstart);
      s.constraint = std::move(c);
    } else if (dl(Delim::LParen)) {
      s.constraint = array_or_record_constraint();
    }
    s.span = span_from(start);
    return s;
  }

  // ---- context clauses and design units -----------------------------------------------------

  std::vector<ContextItem> context_clause() {
    std::vector<ContextItem> items;
    while (true) {
      std::size_t start = pos_;
      ContextItem item;
      if (kw(Keyword::Library)) {
        item.kind = ContextItem::Kind::Library;
      } else if (kw(Keyword::Use)) {
        item.kind = ContextItem::Kind::Use;
      } else if (kw(Keyword::Context) && !kw(Keyword::Is, 2)) {
        item.kind = ContextItem::Kind::ContextReference;
      } else {
        break;
      }
      advance();
      item.names.push_back(type_mark());
      while (accept_dl(Delim::Comma)) item.names.push_back(type_mark());
      end_declaration();
      item.span = span_from(start);
      items.push_back(std::move(item));
    }
    return items;
  }

  // At what starts a design unit or its context clause: a unit's header reads `entity e is`,
  // `architecture a of`, `package p is`, `package body`, `configuration c of` or `context c`, so
  // that the word `entity` of an instantiation in garbage starts no unit.
  bool at_unit_start() const {
    if (kw(Keyword::Library) || kw(Keyword::Use)) return true;
    if (kw(Keyword::Entity)) return is_ident(1) && kw(Keyword::Is, 2);
    if (kw(Keyword::Architecture) || kw(Keyword::Configuration)) {
      return is_ident(1) && kw(Keyword::Of, 2);
    }
    if (kw(Keyword::Package)) return kw(Keyword::Body, 1) || (is_ident(1) && kw(Keyword::Is, 2));
    return kw(Keyword::Context) && is_ident(1);
  }

  std::optional<DesignUnit> design_unit() {
    if (kw(Keyword::Entity)) return entity();
    if (kw(Keyword::Architecture)) return architecture();
    if (kw(Keyword::Package)) return package();
    if (kw(Keyword::Configuration)) return configuration();
    if (kw(Keyword::Context)) return context_declaration();
    error("expected a design unit, found " + describe());
    advance();
    while (!eof() && !at_unit_start()) advance();
    return std::nullopt;
  }

  // `generic ( ... ) ;` or `port ( ... ) ;` of an entity, component or block header, and the
  // `generic map ( ... ) ;` / `port map ( ... ) ;` of a block header or package.
  void skip_interface_clauses() {
    while (kw(Keyword::Generic) || kw(Keyword::Port)) {
      advance();
      accept_kw(Keyword::Map);
      if (dl(Delim::LParen)) {
        skip_balanced();
      } else {
        error("expected '(', found " + describe());
      }
      expect_dl(Delim::Semicolon);
    }
  }

  DesignUnit entity() {
    DesignUnit u;
    u.kind = UnitKind::Entity;
    advance();
    u.identifier = identifier();
    expect_kw(Keyword::Is);
    skip_interface_clauses();
    u.declarations = declarative_part();
    if (accept_kw(Keyword::Begin)) concurrent_statements(nullptr);
    end_of(Keyword::Entity);
    return u;
  }

  DesignUnit architecture() {
    DesignUnit u;
    u.kind = UnitKind::Architecture;
    advance();
    u.identifier = identifier();
    if (expect_kw(Keyword::Of)) u.of_name = type_mark();
    expect_kw(Keyword::Is);
    u.declarations = declarative_part();
    if (expect_kw(Keyword::Begin)) concurrent_statements(&u.statements);
    end_of(Keyword::Architecture);
    return u;
  }

  DesignUnit package() {
    DesignUnit u;
    advance();  // package
    if (accept_kw(Keyword::Body)) {
      u.kind = UnitKind::PackageBody;
      u.identifier = identifier();
      expect_kw(Keyword::Is);
      u.declarations = declarative_part();
      end_of(Keyword::Package, Keyword::Body);
      return u;
    }
    u.identifier = identifier();
    expect_kw(Keyword::Is);
    if (accept_kw(Keyword::New)) {
      u.kind = UnitKind::PackageInstance;
      u.uninstantiated = type_mark();
      if (kw(Keyword::Generic)) {
        advance();
        expect_kw(Keyword::Map);
        skip_balanced();
      }
      expect_dl(Delim::Semicolon);
      return u;
    }
    u.kind = UnitKind::Package;
    skip_interface_clauses();
    u.declarations = declarative_part();
    end_of(Keyword::Package);
    return u;
  }

  // `configuration c of e is [declarations] block_configuration end [configuration] [c];`
  DesignUnit configuration() {
    DesignUnit u;
    u.kind = UnitKind::Configuration;
    advance();
    u.identifier = identifier();
    if (expect_kw(Keyword::Of)) u.of_name = type_mark();
    expect_kw(Keyword::Is);
    // Use clauses, attribute specifications and groups, then bindings of verification units.
    while (!eof() && !kw(Keyword::For) && !kw(Keyword::End)) {
      std::size_t start = pos_;
      if (kw(Keyword::Use) && kw(Keyword::Vunit, 1)) {
        verification_unit_bindings();
      } else if (kw(Keyword::Use) || kw(Keyword::Attribute) || kw(Keyword::Group)) {
        declaration_into(u.declarations);
      } else {
        error("expected 'for', found " + describe());
        if (at_unit_start()) return u;
        skip_to_semicolon();
      }
      if (pos_ == start) advance();
    }
    if (kw(Keyword::For)) u.block_configuration = block_configuration();
    end_of(Keyword::Configuration);
    return u;
  }

  // `for block_spec {use clause} {block or component configuration} end for;` at `for`.
  BlockConfiguration block_configuration() {
    std::size_t start = pos_;
    BlockConfiguration b;
    DepthGuard guard(*this);
    if (!guard.ok()) {
      skip_block_configuration();
      b.span = span_from(start);
      return b;
    }
    advance();  // for
    b.block = name(true);
    while (!eof() && !kw(Keyword::End)) {
      std::size_t item_start = pos_;
      if (kw(Keyword::Use)) {
        b.uses.push_back(use_clause());
      } else if (kw(Keyword::For)) {
        if (at_configuration_specification()) {
          b.items.push_back(ConfigurationItem{component_configuration()});
        } else {
          b.items.push_back(ConfigurationItem{block_configuration()});
        }
      } else if (at_unit_start()) {
        break;  // the configuration lacks its end: the next unit is left whole
      } else {
        error("expected 'for' or 'end', found " + describe());
        skip_to_semicolon();
      }
      if (pos_ == item_start) advance();
    }
    if (!at_unit_start()) end_of(Keyword::For);
    b.span = span_from(start);
    return b;
  }

  // `for spec [binding;] [use vunit ...;] [block_configuration] end for;` at `for`.
  ComponentConfiguration component_configuration() {
    std::size_t start = pos_;
    ComponentConfiguration c;
    advance();  // for
    c.specification = component_specification();
    if (at_binding_indication()) {
      c.binding = binding_indication();
      expect_dl(Delim::Semicolon);
    }
    verification_unit_bindings();
    if (kw(Keyword::For)) c.block = Box<BlockConfiguration>(block_configuration());
    end_of(Keyword::For);
    c.span = span_from(start);
    return c;
  }

  DesignUnit context_declaration() {
    DesignUnit u;
    u.kind = UnitKind::Context;
    advance();
    u.identifier = identifier();
    expect_kw(Keyword::Is);
    context_clause();
    end_of(Keyword::Context);
    return u;
  }

  // ---- declarations -------------------------------------------------------------------------

  // Declarations up to 'begin', 'end', 'private' bounds or the start of another design unit.
  // `kept` says whether the caller keeps them, for a part nested too deep to read.
  std::vector<Declaration> declarative_part(Kept kept = Kept::Yes) {
    std::vector<Declaration> decls;
    DepthGuard guard(*this);
    if (!guard.ok()) {
      skip_nested(Region::Declarations, kept);
      return decls;
    }
    while (!eof() && !kw(Keyword::Begin) && !kw(Keyword::End)) {
      std::size_t start = pos_;
      if (kw(Keyword::Entity) || kw(Keyword::Architecture) || kw(Keyword::Configuration) ||
          kw(Keyword::Library) || kw(Keyword::Context)) {
        error("expected 'end', found " + describe());
        break;
      }
      if (kw(Keyword::Private)) {
        advance();  // VHDL-2019 private part of a package or protected type
        continue;
      }
      declaration_into(decls);
      if (pos_ == start) advance();
    }
    return decls;
  }

  // One declaration into `out`, with those it brought along (`pending_`).
  void declaration_into(std::vector<Declaration>& out) {
    if (std::optional<Declaration> d = declaration()) out.push_back(std::move(*d));
    for (auto& p : pending_) out.push_back(std::move(p));
    pending_.clear();
  }

  std::optional<Declaration> declaration() {
    std::size_t start = pos_;
    // A declaration word not followed by the name it declares: report it and skip the rest,
    // rather than keep an empty declaration.
    std::size_t name_at = kw(Keyword::Shared) ? 2 : 1;
    if ((kw(Keyword::Constant) || kw(Keyword::Signal) || kw(Keyword::Variable) ||
         kw(Keyword::Shared) || kw(Keyword::File) || kw(Keyword::Type) || kw(Keyword::Subtype) ||
         kw(Keyword::Component) || kw(Keyword::Attribute)) &&
        !is_ident(name_at)) {
      pos_ += name_at;
      if (pos_ >= tokens_to(pos_)) pos_ = toks_.size() - 1;
      error("expected an identifier, found " + describe());
      end_declaration_after_error();
      return std::nullopt;
    }
    switch (tok().kind == TokenKind::Keyword ? tok().keyword : Keyword::None) {
      case Keyword::Constant:
      case Keyword::Signal:
      case Keyword::Variable:
      case Keyword::Shared:
      case Keyword::File:
        return Declaration{object_declaration()};
      case Keyword::Type:
        return Declaration{type_declaration()};
      case Keyword::Subtype: {
        SubtypeDeclaration d;
        advance();
        d.identifier = identifier();
        expect_kw(Keyword::Is);
        d.subtype = subtype_indication();
        end_declaration();
        d.span = span_from(start);
        return Declaration{std::move(d)};
      }
      case Keyword::Alias: {
        AliasDeclaration d;
        advance();
        if (is_ident()) {
          d.designator = designator_here(DesignatorKind::Identifier);
        } else if (tok().kind == TokenKind::CharacterLiteral) {
          d.designator = designator_here(DesignatorKind::Character);
        } else if (tok().kind == TokenKind::StringLiteral) {
          d.designator = designator_here(DesignatorKind::OperatorSymbol);
        } else {
          error("expected an alias designator, found " + describe());
        }
        if (accept_dl(Delim::Colon)) subtype_indication();
        if (expect_kw(Keyword::Is)) d.target = name(true);
        skip_to_semicolon();
        d.span = span_from(start);
        return Declaration{std::move(d)};
      }
      case Keyword::Attribute:
        return attribute();
      case Keyword::Component: {
        ComponentDeclaration d;
        advance();
        d.identifier = identifier();
        accept_kw(Keyword::Is);
        skip_interface_clauses();
        end_of(Keyword::Component);
        d.span = span_from(start);
        return Declaration{std::move(d)};
      }
      case Keyword::Function:
      case Keyword::Procedure:
      case Keyword::Pure:
      case Keyword::Impure:
        return subprogram();
      case Keyword::Use:
        return Declaration{use_clause()};
      case Keyword::Package: {
        // Past the limit the package's header is read all the same: its declarative part passes
        // over itself up to the package's end.
        DepthGuard guard(*this);
        DesignUnit unit = package();
        PackageDeclaration d;
        d.kind = unit.kind == UnitKind::PackageBody       ? PackageDeclaration::Kind::Body
                 : unit.kind == UnitKind::PackageInstance ? PackageDeclaration::Kind::Instance
                                                          : PackageDeclaration::Kind::Package;
        d.identifier = std::move(unit.identifier);
        d.declarations = std::move(unit.declarations);
        d.span = span_from(start);
        return Declaration{std::move(d)};
      }
      case Keyword::For:
        return Declaration{configuration_specification()};
      case Keyword::View: {
        advance();
        while (!eof() && !kw(Keyword::End) && !kw(Keyword::Begin)) advance();
        end_of(Keyword::View);
        return Declaration{OtherDeclaration{"view", span_from(start)}};
      }
      case Keyword::Disconnect:
      case Keyword::Group:
      case Keyword::Default:
      case Keyword::Sequence:
      case Keyword::Property: {
        std::string word(text());
        advance();
        skip_to_semicolon();
        return Declaration{OtherDeclaration{std::move(word), span_from(start)}};
      }
      default:
        error("expected a declaration, found " + describe());
        skip_to_semicolon();
        return std::nullopt;
    }
  }

  // `use a.b.all, c.d;` at `use`.
  UseClause use_clause() {
    std::size_t start = pos_;
    UseClause d;
    advance();  // use
    d.names.push_back(type_mark());
    while (accept_dl(Delim::Comma)) d.names.push_back(type_mark());
    end_declaration();
    d.span = span_from(start);
    return d;
  }

  // `u1, u2 : c`, `all : c` or `others : c`.
  ComponentSpecification component_specification() {
    std::size_t start = pos_;
    ComponentSpecification s;
    if (accept_kw(Keyword::All)) {
      s.kind = ComponentSpecification::Kind::All;
    } else if (accept_kw(Keyword::Others)) {
      s.kind = ComponentSpecification::Kind::Others;
    } else {
      s.labels = identifier_list();
    }
    if (expect_dl(Delim::Colon)) s.component = type_mark();
    s.span = span_from(start);
    return s;
  }

  // At a binding indication that is there: `use ...` (not `use vunit`), or maps alone.
  bool at_binding_indication() const {
    return (kw(Keyword::Use) && !kw(Keyword::Vunit, 1)) || at_map();
  }

  // `[use entity_aspect] [generic map (...)] [port map (...)]`.
  BindingIndication binding_indication() {
    std::size_t start = pos_;
    BindingIndication b;
    if (accept_kw(Keyword::Use)) {
      std::size_t aspect_start = pos_;
      EntityAspect a;
      if (accept_kw(Keyword::Entity)) {
        a.kind = EntityAspect::Kind::Entity;
        a.unit = type_mark();
        a.architecture = architecture_in_brackets();
      } else if (accept_kw(Keyword::Configuration)) {
        a.kind = EntityAspect::Kind::Configuration;
        a.unit = type_mark();
      } else if (accept_kw(Keyword::Open)) {
        a.kind = EntityAspect::Kind::Open;
      } else {
        error("expected 'entity', 'configuration' or 'open', found " + describe());
      }
      a.span = span_from(aspect_start);
      if (pos_ > aspect_start) b.aspect = std::move(a);
    }
    while (at_map()) {
      advance();
      advance();
      if (dl(Delim::LParen)) {
        skip_balanced();
      } else {
        error("expected '(', found " + describe());
      }
    }
    b.span = span_from(start);
    return b;
  }

  // `use vunit a, b;` after a binding indication (VHDL-2008): not modelled.
  void verification_unit_bindings() {
    while (kw(Keyword::Use) && kw(Keyword::Vunit, 1)) {
      std::size_t start = pos_;
      skip_to_semicolon();
      if (pos_ == start) break;
    }
  }

  // `for spec binding; [use vunit ...;] [end for;]` at `for`, in a declarative part.
  ConfigurationSpecification configuration_specification() {
    std::size_t start = pos_;
    ConfigurationSpecification c;
    advance();  // for
    c.specification = component_specification();
    c.binding = binding_indication();
    end_declaration();
    verification_unit_bindings();
    if (kw(Keyword::End) && kw(Keyword::For, 1)) {
      advance();
      advance();
      expect_dl(Delim::Semicolon);
    }
    c.span = span_from(start);
    return c;
  }

  ObjectDeclaration object_declaration() {
    std::size_t start = pos_;
    ObjectDeclaration d;
    if (accept_kw(Keyword::Shared)) {
      d.object_class = ObjectClass::SharedVariable;
      expect_kw(Keyword::Variable);
    } else {
      switch (tok().keyword) {
        case Keyword::Constant:
          d.object_class = ObjectClass::Constant;
          break;
        case Keyword::Signal:
          d.object_class = ObjectClass::Signal;
          break;
        case Keyword::Variable:
          d.object_class = ObjectClass::Variable;
          break;
        default:
          d.object_class = ObjectClass::File;
          break;
      }
      advance();
    }
    d.identifiers = identifier_list();
    if (expect_dl(Delim::Colon)) {
      d.subtype = subtype_indication();
      if (d.object_class == ObjectClass::File) {
        // `open mode is "name"`: not modelled.
        skip_to_semicolon();
        d.span = span_from(start);
        return d;
      }
      if (kw(Keyword::Register) || kw(Keyword::Bus)) advance();
      if (accept_dl(Delim::VarAssign)) d.initial_value = declared_value();
    }
    end_declaration();
    d.span = span_from(start);
    return d;
  }

  TypeDeclaration type_declaration() {
    std::size_t start = pos_;
    TypeDeclaration d;
    advance();  // type
    d.identifier = identifier();
    if (accept_dl(Delim::Semicolon)) {
      d.definition.kind = TypeDefinition::Kind::Incomplete;
      d.span = span_from(start);
      return d;
    }
    expect_kw(Keyword::Is);
    std::size_t dstart = pos_;
    TypeDefinition& def = d.definition;
    if (dl(Delim::LParen)) {
      def.kind = TypeDefinition::Kind::Enumeration;
      advance();
      do {
        if (is_ident()) {
          def.literals.push_back(designator_here(DesignatorKind::Identifier));
        } else if (tok().kind == TokenKind::CharacterLiteral) {
          def.literals.push_back(designator_here(DesignatorKind::Character));
        } else {
          error("expected an enumeration literal, found " + describe());
          break;
        }
      } while (accept_dl(Delim::Comma));
      expect_dl(Delim::RParen);
      def.span = span_from(dstart);
      end_declaration();
    } else if (kw(Keyword::Record)) {
      def.kind = TypeDefinition::Kind::Record;
      advance();
      while (!eof() && !kw(Keyword::End)) {
        std::size_t estart = pos_;
        if (!is_ident()) {
          error("expected an element declaration, found " + describe());
          skip_to_semicolon();
          if (pos_ == estart) break;
          continue;
        }
        ElementDeclaration el;
        el.identifiers = identifier_list();
        if (expect_dl(Delim::Colon)) el.subtype = subtype_indication();
        end_declaration();
        el.span = span_from(estart);
        def.elements.push_back(std::move(el));
      }
      if (accept_kw(Keyword::End)) {
        accept_kw(Keyword::Record);
        if (is_ident()) advance();
      }
      def.span = span_from(dstart);
      end_declaration();
    } else if (kw(Keyword::Range)) {
      def.kind = TypeDefinition::Kind::Range;
      int level = 0;
      while (!eof() && !kw(Keyword::End) && !kw(Keyword::Begin)) {
        if (dl(Delim::LParen)) ++level;
        if (dl(Delim::RParen) && level > 0) --level;
        if (level == 0 && (dl(Delim::Semicolon) || kw(Keyword::Units))) break;
        advance();
      }
      if (accept_kw(Keyword::Units)) {
        def.kind = TypeDefinition::Kind::Physical;
        while (!eof() && !kw(Keyword::End) && !kw(Keyword::Begin)) advance();
        if (accept_kw(Keyword::End)) {
          accept_kw(Keyword::Units);
          if (is_ident()) advance();
        }
      }
      def.span = span_from(dstart);
      end_declaration();
    } else if (kw(Keyword::Protected)) {
      advance();
      bool body = accept_kw(Keyword::Body);
      def.kind = body ? TypeDefinition::Kind::ProtectedBody : TypeDefinition::Kind::Protected;
      declarative_part(Kept::No);
      if (accept_kw(Keyword::End)) {
        accept_kw(Keyword::Protected);
        if (body) accept_kw(Keyword::Body);
        if (is_ident()) advance();
      } else {
        error("expected 'end', found " + describe());
      }
      def.span = span_from(dstart);
      end_declaration();
    } else {
      if (kw(Keyword::Array)) {
        def.kind = TypeDefinition::Kind::Array;
      } else if (kw(Keyword::Access)) {
        def.kind = TypeDefinition::Kind::Access;
      } else if (kw(Keyword::File)) {
        def.kind = TypeDefinition::Kind::File;
      } else {
        def.kind = TypeDefinition::Kind::Other;
      }
      skip_to_semicolon();
      def.span = span_from(dstart);
    }
    d.span = span_from(start);
    return d;
  }

  static std::optional<EntityClass> entity_class_of(const Token& t) {
    if (t.kind != TokenKind::Keyword) return std::nullopt;
    switch (t.keyword) {
      case Keyword::Entity:
        return EntityClass::Entity;
      case Keyword::Architecture:
        return EntityClass::Architecture;
      case Keyword::Configuration:
        return EntityClass::Configuration;
      case Keyword::Procedure:
        return EntityClass::Procedure;
      case Keyword::Function:
        return EntityClass::Function;
      case Keyword::Package:
        return EntityClass::Package;
      case Keyword::Type:
        return EntityClass::Type;
      case Keyword::Subtype:
        return EntityClass::Subtype;
      case Keyword::Constant:
        return EntityClass::Constant;
      case Keyword::Signal:
        return EntityClass::Signal;
      case Keyword::Variable:
        return EntityClass::Variable;
      case Keyword::Component:
        return EntityClass::Component;
      case Keyword::Label:
        return EntityClass::Label;
      case Keyword::Literal:
        return EntityClass::Literal;
      case Keyword::Units:
        return EntityClass::Units;
      case Keyword::Group:
        return EntityClass::Group;
      case Keyword::File:
        return EntityClass::File;
      case Keyword::Property:
        return EntityClass::Property;
      case Keyword::Sequence:
        return EntityClass::Sequence;
      case Keyword::View:
        return EntityClass::View;
      default:
        return std::nullopt;
    }
  }

  // `attribute x : t;` or `attribute x of names : class is value;`. A specification of several
  // names comes back as the first; the others are added by the caller through pending_.
  std::optional<Declaration> attribute() {
    std::size_t start = pos_;
    advance();  // attribute
    Identifier id = identifier();
    if (accept_dl(Delim::Colon)) {
      AttributeDeclaration d;
      d.identifier = std::move(id);
      d.type_mark = type_mark();
      end_declaration();
      d.span = span_from(start);
      return Declaration{std::move(d)};
    }
    if (!expect_kw(Keyword::Of)) {
      skip_to_semicolon();
      return std::nullopt;
    }
    std::vector<AttributeSpecification> specs;
    auto one_target = [&] {
      AttributeSpecification s;
      s.attribute = id;
      if (accept_kw(Keyword::All)) {
        s.target = AttributeSpecification::Target::All;
      } else if (accept_kw(Keyword::Others)) {
        s.target = AttributeSpecification::Target::Others;
      } else {
        s.target = AttributeSpecification::Target::Designator;
        if (is_ident()) {
          s.designator = designator_here(DesignatorKind::Identifier);
        } else if (tok().kind == TokenKind::CharacterLiteral) {
          s.designator = designator_here(DesignatorKind::Character);
        } else if (tok().kind == TokenKind::StringLiteral) {
          s.designator = designator_here(DesignatorKind::OperatorSymbol);
        } else {
          error("expected an entity name, found " + describe());
        }
        if (dl(Delim::LBracket)) s.signature = signature();
      }
      specs.push_back(std::move(s));
    };
    one_target();
    while (accept_dl(Delim::Comma)) one_target();
    EntityClass cls = EntityClass::Type;
    if (expect_dl(Delim::Colon)) {
      if (auto c = entity_class_of(tok())) {
        cls = *c;
        advance();
      } else {
        error("expected an entity class, found " + describe());
      }
    }
    Expr value;
    if (expect_kw(Keyword::Is)) value = declared_value();
    end_declaration();
    Span span = span_from(start);
    for (auto& s : specs) {
      s.entity_class = cls;
      s.value = value;
      s.span = span;
    }
    for (std::size_t i = 1; i < specs.size(); ++i) pending_.push_back({std::move(specs[i])});
    return Declaration{std::move(specs.front())};
  }

  std::optional<Declaration> subprogram() {
    std::size_t start = pos_;
    SubprogramSpecification spec;
    if (accept_kw(Keyword::Impure)) {
      spec.impure = true;
    } else {
      accept_kw(Keyword::Pure);
    }
    if (accept_kw(Keyword::Function)) {
      spec.kind = SubprogramSpecification::Kind::Function;
    } else if (accept_kw(Keyword::Procedure)) {
      spec.kind = SubprogramSpecification::Kind::Procedure;
    } else {
      error("expected 'function' or 'procedure', found " + describe());
      skip_to_semicolon();
      return std::nullopt;
    }
    if (is_ident()) {
      spec.designator = designator_here(DesignatorKind::Identifier);
    } else if (tok().kind == TokenKind::StringLiteral) {
      spec.designator = designator_here(DesignatorKind::OperatorSymbol);
    } else {
      error("expected a subprogram name, found " + describe());
    }
    if (kw(Keyword::Is) && kw(Keyword::New, 1)) {
      advance();
      advance();
      SubprogramInstantiation inst;
      inst.kind = spec.kind;
      inst.designator = spec.designator;
      inst.uninstantiated = type_mark();
      if (dl(Delim::LBracket)) signature();
      skip_to_semicolon();
      inst.span = span_from(start);
      return Declaration{std::move(inst)};
    }
    if (kw(Keyword::Generic)) {
      advance();
      skip_balanced();
      if (kw(Keyword::Generic) && kw(Keyword::Map, 1)) {
        advance();
        advance();
        skip_balanced();
      }
    }
    accept_kw(Keyword::Parameter);
    if (dl(Delim::LParen)) skip_balanced();
    if (accept_kw(Keyword::Return)) {
      // VHDL-2019 allows `return r of t`.
      if (is_ident() && kw(Keyword::Of, 1)) {
        advance();
        advance();
      }
      spec.return_type = Box<Name>(type_mark());
    }
    spec.span = span_from(start);
    if (accept_dl(Delim::Semicolon)) {
      SubprogramDeclaration d;
      d.specification = std::move(spec);
      d.span = span_from(start);
      return Declaration{std::move(d)};
    }
    if (!expect_kw(Keyword::Is)) {
      skip_to_semicolon();
      SubprogramDeclaration d;
      d.specification = std::move(spec);
      d.span = span_from(start);
      return Declaration{std::move(d)};
    }
    SubprogramBody body;
    body.specification = std::move(spec);
    {
      // Past the limit the declarative and statement parts pass over themselves up to the end.
      DepthGuard guard(*this);
      body.declarations = declarative_part();
      if (expect_kw(Keyword::Begin)) sequential_statements();
      end_of(body.specification.kind == SubprogramSpecification::Kind::Function
                 ? Keyword::Function
                 : Keyword::Procedure);
    }
    body.span = span_from(start);
    return Declaration{std::move(body)};
  }

  // ---- statements (skipped structurally) ----------------------------------------------------

  // The end of a statement part, or the next design unit where a statement part lacks its end
  // (no statement starts as a unit's header does), which is then left whole.
  bool at_statement_part_end() const {
    return eof() || kw(Keyword::End) || kw(Keyword::Elsif) || kw(Keyword::Else) ||
           kw(Keyword::When) || at_unit_start();
  }

  // The concurrent statements up to the end of the statement part, into `out` (instantiations,
  // blocks and generate statements; the rest is skipped). Without `out` nothing is kept: an
  // entity's statement part holds no instantiation (`lbl : p;` there is a passive procedure
  // call).
  void concurrent_statements(std::vector<ConcurrentStatement>* out) {
    DepthGuard guard(*this);
    if (!guard.ok()) {
      skip_nested(Region::Statements, out != nullptr ? Kept::Yes : Kept::No);
      return;
    }
    while (!at_statement_part_end()) {
      std::size_t start = pos_;
      std::optional<Identifier> label;
      if (is_ident() && dl(Delim::Colon, 1)) {
        label = identifier();
        advance();
      }
      // `postponed` goes before a process, an assertion, an assignment or a procedure call,
      // never an instantiation.
      const bool postponed = accept_kw(Keyword::Postponed);
      if (kw(Keyword::Process)) {
        process_statement();
      } else if (kw(Keyword::Block)) {
        BlockStatement block = block_statement(std::move(label), start, out != nullptr);
        if (out != nullptr) out->push_back(ConcurrentStatement{std::move(block)});
      } else if (kw(Keyword::For) || kw(Keyword::If) || kw(Keyword::Case)) {
        GenerateStatement generate = generate_statement(std::move(label), start, out != nullptr);
        if (out != nullptr) out->push_back(ConcurrentStatement{std::move(generate)});
      } else if (label && !postponed &&
                 (kw(Keyword::Entity) || kw(Keyword::Component) || kw(Keyword::Configuration) ||
                  is_ident())) {
        instantiation_or_statement(std::move(*label), start, out);
      } else if (kw(Keyword::Begin)) {
        error("unexpected 'begin'");
        advance();
      } else {
        skip_to_semicolon();
      }
      if (pos_ == start) advance();
    }
  }

  // After `label :`, an instantiation (into `out`, where it is built in place), or another
  // labelled statement (skipped).
  void instantiation_or_statement(Identifier label, std::size_t start,
                                  std::vector<ConcurrentStatement>* out) {
    Instantiation scratch;
    Instantiation& inst =
        out != nullptr ? std::get<Instantiation>(out->emplace_back().node) : scratch;
    inst.label = std::move(label);
    bool is_instance = true;
    if (accept_kw(Keyword::Entity)) {
      inst.kind = Instantiation::Kind::Entity;
      inst.unit = type_mark();
      inst.architecture = architecture_in_brackets();
    } else if (accept_kw(Keyword::Configuration)) {
      inst.kind = Instantiation::Kind::Configuration;
      inst.unit = type_mark();
    } else if (accept_kw(Keyword::Component)) {
      inst.kind = Instantiation::Kind::Component;
      inst.component_word = true;
      inst.unit = type_mark();
    } else {
      // `label : name generic map ...`, `label : name port map ...` or `label : name;` is a
      // component instantiation; anything else (an assignment, a call with parameters) is
      // another statement.
      std::size_t name_start = pos_;
      inst.kind = Instantiation::Kind::Component;
      inst.unit = type_mark();
      if (!at_map() && !dl(Delim::Semicolon)) {
        is_instance = false;
        pos_ = name_start;
      }
    }
    inst.mapped = is_instance && at_map();
    skip_to_semicolon();
    inst.span = span_from(start);
    if (!is_instance && out != nullptr) out->pop_back();
  }

  // `(arch)` after the entity name of an entity aspect, when written.
  std::optional<Identifier> architecture_in_brackets() {
    if (!dl(Delim::LParen) || !is_ident(1) || !dl(Delim::RParen, 2)) return std::nullopt;
    advance();
    Identifier architecture = identifier();
    advance();
    return architecture;
  }

  // At `generic map` or `port map`.
  bool at_map() const { return (kw(Keyword::Generic) || kw(Keyword::Port)) && kw(Keyword::Map, 1); }

  void process_statement() {
    advance();  // process
    if (dl(Delim::LParen)) skip_balanced();
    accept_kw(Keyword::Is);
    declarative_part(Kept::No);
    if (expect_kw(Keyword::Begin)) sequential_statements();
    end_of(Keyword::Process);
  }

  // At `block`, after `label :` (which starts at token `start`). With `keep`, the block's
  // declarations and statements are kept.
  BlockStatement block_statement(std::optional<Identifier> label, std::size_t start, bool keep) {
    BlockStatement block;
    if (label) block.label = std::move(*label);
    advance();  // block
    if (dl(Delim::LParen)) skip_balanced();
    accept_kw(Keyword::Is);
    skip_interface_clauses();
    std::vector<Declaration> declarations = declarative_part(keep ? Kept::Yes : Kept::No);
    if (keep) block.declarations = std::move(declarations);
    if (expect_kw(Keyword::Begin)) concurrent_statements(keep ? &block.statements : nullptr);
    end_of(Keyword::Block);
    block.span = span_from(start);
    return block;
  }

  // `for all : c use ...`, `for u1, u2 : c ...` or `for others : c ...`: a configuration
  // specification, which a generate statement's declarative part may begin with, rather than a
  // generate statement (whose `for` follows a label).
  bool at_configuration_specification() const {
    return kw(Keyword::For) && (kw(Keyword::All, 1) || kw(Keyword::Others, 1) ||
                                (is_ident(1) && (dl(Delim::Colon, 2) || dl(Delim::Comma, 2))));
  }

  // The body of one generate alternative: `[declarations begin] statements [end [label];]`.
  GenerateBody generate_body(std::optional<Identifier> alternative, std::size_t start, bool keep) {
    GenerateBody body;
    body.alternative_label = std::move(alternative);
    if ((tok().kind == TokenKind::Keyword && is_declaration_start(tok().keyword) &&
         !kw(Keyword::For)) ||
        at_configuration_specification() || kw(Keyword::Begin)) {
      std::vector<Declaration> declarations = declarative_part(keep ? Kept::Yes : Kept::No);
      if (keep) body.declarations = std::move(declarations);
      accept_kw(Keyword::Begin);
    }
    concurrent_statements(keep ? &body.statements : nullptr);
    if (kw(Keyword::End) && !kw(Keyword::Generate, 1)) {
      advance();
      if (is_ident()) advance();
      expect_dl(Delim::Semicolon);
    }
    body.span = span_from(start);
    return body;
  }

  // `alt :` before a generate alternative's condition or choices (VHDL-2008).
  std::optional<Identifier> alternative_label() {
    if (!is_ident() || !dl(Delim::Colon, 1)) return std::nullopt;
    Identifier id = identifier();
    advance();
    return id;
  }

  // At `for`, `if` or `case` after `label :` (which starts at token `start`).
  GenerateStatement generate_statement(std::optional<Identifier> label, std::size_t start,
                                       bool keep) {
    GenerateStatement generate;
    if (label) generate.label = std::move(*label);
    // Past the limit the alternatives' declarative and statement parts pass over themselves.
    DepthGuard guard(*this);
    if (accept_kw(Keyword::Case)) {
      generate.kind = GenerateStatement::Kind::Case;
      skip_until_kw(Keyword::Generate);
      while (kw(Keyword::When)) {
        const std::size_t body_start = pos_;
        advance();
        std::optional<Identifier> alternative = alternative_label();
        if (!skip_until_arrow()) break;
        generate.bodies.push_back(generate_body(std::move(alternative), body_start, keep));
      }
    } else {
      const bool is_if = kw(Keyword::If);
      generate.kind = is_if ? GenerateStatement::Kind::If : GenerateStatement::Kind::For;
      std::size_t body_start = pos_;
      advance();
      std::optional<Identifier> alternative = is_if ? alternative_label() : std::nullopt;
      if (!skip_until_kw(Keyword::Generate)) {
        skip_to_semicolon();
        generate.span = span_from(start);
        return generate;
      }
      generate.bodies.push_back(generate_body(std::move(alternative), body_start, keep));
      while (is_if && (kw(Keyword::Elsif) || kw(Keyword::Else))) {
        body_start = pos_;
        advance();
        alternative = alternative_label();
        if (!skip_until_kw(Keyword::Generate)) break;
        generate.bodies.push_back(generate_body(std::move(alternative), body_start, keep));
      }
    }
    end_of(Keyword::Generate);
    if (!keep) generate.bodies.clear();
    generate.span = span_from(start);
    return generate;
  }

  void sequential_statements() {
    DepthGuard guard(*this);
    if (!guard.ok()) {
      skip_nested(Region::Statements, Kept::No);
      return;
    }
    while (!at_statement_part_end()) {
      std::size_t start = pos_;
      if (is_ident() && dl(Delim::Colon, 1)) {
        advance();
        advance();
      }
      if (accept_kw(Keyword::If)) {
        skip_until_kw(Keyword::Then);
        sequential_statements();
        while (accept_kw(Keyword::Elsif)) {
          skip_until_kw(Keyword::Then);
          sequential_statements();
        }
        if (accept_kw(Keyword::Else)) sequential_statements();
        end_of(Keyword::If);
      } else if (accept_kw(Keyword::Case)) {
        accept_dl(Delim::Question);
        skip_until_kw(Keyword::Is);
        while (accept_kw(Keyword::When)) {
          if (!skip_until_arrow()) break;
          sequential_statements();
        }
        end_of(Keyword::Case);
      } else if (kw(Keyword::For) || kw(Keyword::While)) {
        skip_until_kw(Keyword::Loop);
        sequential_statements();
        end_of(Keyword::Loop);
      } else if (accept_kw(Keyword::Loop)) {
        sequential_statements();
        end_of(Keyword::Loop);
      } else if (kw(Keyword::Begin)) {
        error("unexpected 'begin'");
        advance();
      } else {
        skip_to_semicolon();
      }
      if (pos_ == start) advance();
    }
  }

  std::string_view src_;
  Standard standard_;
  std::vector<Diagnostic>& diags_;
  std::vector<Token> owned_;  // the tokens when the parser made them itself
  // The tokens read, as a span rather than a reference to their vector: every look at a token
  // then costs one indirection less, and the parser does little else. Where the parser lexes as
  // it reads on, the tokens lexed so far, in the caller's vector.
  mutable std::span<const Token> toks_;
  std::size_t pos_ = 0;
  int levels_ = 0;
  int chain_ = 0;
  std::size_t reported_ = 0;
  DeclaredValues values_ = DeclaredValues::Whole;
  bool skimming_ = false;     // reading a declared value for its shape
  std::vector<Span> unread_;  // what `skip_nested` passed over, for DesignFile::unread
  // Where the parser lexes as it reads on: the reader, and the tokens read (`parse_design_text`).
  mutable std::optional<TokenReader> reader_;
  std::vector<Token>* read_ = nullptr;

 public:
  // Further specifications of a multi-name attribute specification, waiting to be placed after
  // the first one.
  std::vector<Declaration> pending_;
};

}  // namespace

DesignFile parse_design_file(std::string_view source, Standard standard,
                             std::vector<Diagnostic>& diagnostics) {
  Parser parser(source, standard, diagnostics);
  return parser.design_file();
}

DesignFile parse_design_tokens(std::string_view source, const std::vector<Token>& tokens,
                               Standard standard, std::vector<Diagnostic>& diagnostics,
                               DeclaredValues values) {
  Parser parser(source, tokens, standard, diagnostics, values);
  return parser.design_file();
}

DesignFile parse_design_text(std::string_view source, Standard standard,
                             std::vector<Diagnostic>& diagnostics, DeclaredValues values,
                             std::vector<Token>& tokens) {
  Parser parser(source, standard, diagnostics, values, tokens);
  DesignFile file = parser.design_file();
  // The parse ends at the end of the file, so every token was read; the walk ends there too.
  assert(!tokens.empty() && tokens.back().kind == TokenKind::EndOfFile);
  return file;
}

std::expected<DesignFile, std::error_code> parse_file(const std::filesystem::path& path,
                                                      Standard standard,
                                                      std::vector<Diagnostic>& diagnostics) {
  auto text = platform::fs::read_whole_file(path);
  if (!text) return std::unexpected(text.error());
  return parse_design_file(*text, standard, diagnostics);
}

Expr parse_expression_text(std::string_view source, Standard standard,
                           std::vector<Diagnostic>& diagnostics) {
  Parser parser(source, standard, diagnostics);
  return parser.whole_expression();
}

SubtypeIndication parse_subtype_indication_text(std::string_view source, Standard standard,
                                                std::vector<Diagnostic>& diagnostics) {
  Parser parser(source, standard, diagnostics);
  return parser.whole_subtype_indication();
}

}  // namespace platform::vhdl
