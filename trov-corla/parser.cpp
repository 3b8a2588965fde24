// File: trov-corla/parser.cpp
// The statement pass (words, comments, doc lines, statement attributes, command classes) and the
// second pass that parses nested scripts and declaration bodies.
#include "trov-corla/parser.hpp"

#include <charconv>
#include <iterator>
#include <optional>
#include <string>
#include <utility>

#include "trov-corla/enum_parse.hpp"
#include "trov-corla/internal/chars.hpp"
#include "trov-corla/proc_args.hpp"
#include "trov-corla/type_parse.hpp"

namespace trov_corla::parser {

namespace {

using ast::Attribute;
using ast::AttributeValue;
using ast::CommandKind;
using ast::Stmt;
using ast::Word;
using ast::WordKind;
using ast::WordPart;

constexpr std::string_view kNonProcAttributes =
    "attribute attached to non-proc statement \u2014 only `proc` declarations accept attributes "
    "here";

/// An error inside a word; it ends the whole statement.
struct WordError {
  std::string_view message;
};

/// The statement scanner over one text (a whole file or a sub-text).
class Scanner {
 public:
  Scanner(Cursor& cursor, std::vector<ParseError>& errors, LineMode mode)
      : text_(cursor.text), pos_(cursor.pos), errors_(errors), multi_line_(mode == LineMode::MultiLine) {}

  ast::Document run();

 private:
  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }
  bool peek_is(char c) const { return !at_end() && text_[pos_] == c; }
  std::uint32_t size() const { return static_cast<std::uint32_t>(text_.size()); }
  internal::Decoded peek_char() const { return internal::decode(text_, pos_); }
  void advance_char() {
    if (!at_end()) pos_ += peek_char().len;
  }

  void skip_inline_ws();
  void skip_attr_ws();
  std::string consume_ident();

  void comment_statement();
  void attribute_statement();
  void command_statement();

  std::optional<AttributeValue> parse_attribute_list_value();
  std::optional<AttributeValue> parse_attribute_value();

  std::optional<WordError> read_word(std::vector<Word>& words);
  /// Collects the parts of a bare or quoted word into `scratch_parts_`.
  std::optional<WordError> collect_parts(bool quoted);
  void recover(std::uint32_t stmt_start, std::string_view message);

  CommandKind classify(std::vector<Word>& words) const;

  std::string_view text_;
  std::uint32_t& pos_;
  std::vector<ParseError>& errors_;
  bool multi_line_;

  std::vector<Stmt> stmts_;
  // Scratch lists reused from statement to statement; each finished list is copied out at its
  // exact size. A whole program's tree is built at once, and growing every small list by doubling
  // costs more in allocator work than the scanning itself.
  std::vector<Word> scratch_words_;
  std::vector<WordPart> scratch_parts_;
  std::vector<std::string> pending_docs_;
  std::optional<Span> pending_doc_span_;
  std::vector<Attribute> pending_attrs_;
};

void Scanner::skip_inline_ws() {
  while (!at_end()) {
    const char c = peek();
    if (c == ' ' || c == '\t' || c == '\r' || (multi_line_ && c == '\n')) {
      ++pos_;
    } else if (c == '\\' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '\n') {
      pos_ += 2;
    } else {
      return;
    }
  }
}

void Scanner::skip_attr_ws() {
  while (!at_end()) {
    const char c = peek();
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
    ++pos_;
  }
}

std::string Scanner::consume_ident() {
  const std::uint32_t start = pos_;
  if (at_end() || !internal::is_ident_start(peek_char().ch)) return {};
  advance_char();
  while (!at_end() && internal::is_ident_continue(peek_char().ch)) advance_char();
  return std::string(text_.substr(start, pos_ - start));
}

ast::Document Scanner::run() {
  const std::uint32_t start = pos_;
  for (;;) {
    skip_inline_ws();
    if (at_end()) break;
    const char c = peek();
    if (c == ';' || (!multi_line_ && c == '\n')) {
      ++pos_;
    } else if (c == '#') {
      comment_statement();
    } else if (c == '@') {
      attribute_statement();
    } else {
      command_statement();
    }
  }
  // Doc lines and attributes with no command after them are dropped silently.
  return ast::Document{std::move(stmts_), Span{start, size()}};
}

void Scanner::comment_statement() {
  const std::uint32_t start = pos_;
  ++pos_;  // '#'
  bool doc = false;
  if (peek_is('#')) {
    ++pos_;
    doc = true;
  }
  if (peek_is(' ')) ++pos_;
  const std::uint32_t text_start = pos_;
  const auto lf = text_.find('\n', pos_);
  pos_ = lf == std::string_view::npos ? size() : static_cast<std::uint32_t>(lf);
  std::string text(text_.substr(text_start, pos_ - text_start));
  const Span span{start, pos_};
  if (doc) {
    pending_docs_.push_back(text);
    pending_doc_span_ = Span{pending_doc_span_ ? pending_doc_span_->start : start, pos_};
  } else {
    pending_docs_.clear();
    pending_doc_span_.reset();
  }
  stmts_.push_back(Stmt{Stmt::Comment{std::move(text), span, doc}});
}

void Scanner::attribute_statement() {
  const std::uint32_t at = pos_;
  ++pos_;  // '@'
  const std::uint32_t name_start = pos_;
  std::string name = consume_ident();
  if (name.empty()) {
    errors_.push_back({"expected attribute name after `@`", {at, at + 1}});
    pending_attrs_.clear();
    return;
  }
  Attribute attr;
  attr.name = std::move(name);
  attr.name_span = {name_start, pos_};
  if (peek_is('(')) {
    ++pos_;
    for (;;) {
      skip_attr_ws();
      if (at_end()) {
        errors_.push_back({"unterminated attribute argument list", {at, size()}});
        break;
      }
      if (peek() == ')') {
        ++pos_;
        break;
      }
      if (auto value = parse_attribute_list_value()) {
        attr.args.push_back(std::move(*value));
      } else {
        // The byte after the position may lie past the end of the text; keep the span inside it.
        errors_.push_back({"expected attribute value", {pos_, std::min(pos_ + 1, size())}});
        while (!at_end()) {
          const char c = peek();
          if (c == ' ' || c == '\t' || c == '\n' || c == ')' || c == ',') break;
          advance_char();
        }
      }
      skip_attr_ws();
      if (peek_is(',')) ++pos_;
    }
  }
  attr.span = {at, pos_};
  pending_attrs_.push_back(std::move(attr));
}

std::optional<AttributeValue> Scanner::parse_attribute_list_value() {
  const std::uint32_t mark = pos_;
  std::string key = consume_ident();
  if (!key.empty() && peek_is('=')) {
    const Span key_span{mark, pos_};
    ++pos_;
    auto value = parse_attribute_value();
    if (!value) return std::nullopt;
    const Span span{mark, value->span().end};
    return AttributeValue{AttributeValue::KeyValue{std::move(key), key_span, std::move(*value), span}};
  }
  pos_ = mark;
  return parse_attribute_value();
}

std::optional<AttributeValue> Scanner::parse_attribute_value() {
  if (at_end()) return std::nullopt;
  const std::uint32_t start = pos_;
  const char c = peek();
  if (c == '"') {
    ++pos_;
    std::string value;
    while (!at_end() && peek() != '"') {
      if (peek() == '\\') {
        ++pos_;
        if (at_end()) break;
      }
      const auto len = peek_char().len;
      value.append(text_.substr(pos_, len));
      pos_ += len;
    }
    if (!at_end()) ++pos_;  // closing quote; a missing one just ends the string
    return AttributeValue{AttributeValue::Str{std::move(value), {start, pos_}}};
  }
  if (c == '-' || internal::is_ascii_digit(static_cast<unsigned char>(c))) {
    if (c == '-') ++pos_;
    while (!at_end() && internal::is_ascii_digit(static_cast<unsigned char>(peek()))) ++pos_;
    const std::string_view digits = text_.substr(start, pos_ - start);
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
    return AttributeValue{AttributeValue::Int{value, {start, pos_}}};
  }
  if (internal::is_ident_start(peek_char().ch)) {
    advance_char();
    while (!at_end()) {
      const auto d = peek_char();
      if (!internal::is_ident_continue(d.ch) && d.ch != U'-') break;
      pos_ += d.len;
    }
    std::string_view value = text_.substr(start, pos_ - start);
    while (!value.empty() && value.back() == '-') value.remove_suffix(1);
    return AttributeValue{AttributeValue::Ident{std::string(value), {start, pos_}}};
  }
  return std::nullopt;
}

void Scanner::command_statement() {
  const std::uint32_t stmt_start = pos_;
  std::vector<Word>& words = scratch_words_;
  words.clear();
  for (;;) {
    skip_inline_ws();
    if (at_end()) break;
    const char c = peek();
    if (!multi_line_ && !words.empty() && c == '\n') {
      // A following line that starts with `-name` continues the command (keyword arguments).
      std::size_t look = pos_ + 1;
      while (look < text_.size() && (text_[look] == ' ' || text_[look] == '\t' || text_[look] == '\r')) {
        ++look;
      }
      if (look + 1 < text_.size() && text_[look] == '-') {
        const auto next = static_cast<unsigned char>(text_[look + 1]);
        if (internal::is_ascii_alnum(next) || next == '_' || next == '-') {
          ++pos_;
          continue;
        }
      }
    }
    if (c == '#' && !words.empty()) {
      const auto lf = text_.find('\n', pos_);
      pos_ = lf == std::string_view::npos ? size() : static_cast<std::uint32_t>(lf);
      continue;
    }
    if ((c == '\n' && !multi_line_) || c == ';') break;
    if (auto error = read_word(words)) {
      recover(stmt_start, error->message);
      return;
    }
  }

  CommandKind kind = classify(words);
  std::vector<Word> exact(std::make_move_iterator(words.begin()), std::make_move_iterator(words.end()));
  words.clear();
  std::vector<std::string> docs = std::move(pending_docs_);
  std::optional<Span> doc_span = pending_doc_span_;
  pending_docs_.clear();
  pending_doc_span_.reset();
  if (!pending_attrs_.empty()) {
    if (auto* proc = kind.get<CommandKind::Proc>()) {
      proc->attributes = std::move(pending_attrs_);
    } else {
      errors_.push_back({std::string(kNonProcAttributes),
                         {pending_attrs_.front().span.start, pending_attrs_.back().span.end}});
    }
    pending_attrs_.clear();
  }
  stmts_.push_back(Stmt{Stmt::Command{std::move(exact), std::move(docs), std::move(kind),
                                      {stmt_start, pos_}, doc_span}});
}

void Scanner::recover(std::uint32_t stmt_start, std::string_view message) {
  pending_docs_.clear();
  pending_doc_span_.reset();
  while (!at_end() && peek() != ';' && (multi_line_ || peek() != '\n')) ++pos_;
  const Span span{stmt_start, pos_};
  errors_.push_back({std::string(message), span});
  stmts_.push_back(Stmt{Stmt::Error{std::string(message), span}});
}

std::optional<WordError> Scanner::read_word(std::vector<Word>& words) {
  const std::uint32_t start = pos_;
  Word word;
  const char c = peek();
  if (c == '"') {
    ++pos_;
    if (auto error = collect_parts(/*quoted=*/true)) return error;
    if (at_end()) return WordError{"unterminated string"};
    ++pos_;
    word.parts.assign(std::make_move_iterator(scratch_parts_.begin()),
                      std::make_move_iterator(scratch_parts_.end()));
    word.kind = WordKind::Quoted;
  } else if (c == '{') {
    ++pos_;
    const std::uint32_t content_start = pos_;
    int depth = 1;
    while (!at_end()) {
      const char b = peek();
      if (b == '\\') {
        ++pos_;
        advance_char();
        continue;
      }
      if (b == '{') {
        ++depth;
      } else if (b == '}' && --depth == 0) {
        break;
      }
      ++pos_;
    }
    if (at_end()) {
      // Only the rest of this line is lost: recovery resumes right after the `{`.
      pos_ = content_start;
      return WordError{"unterminated brace group"};
    }
    const Span content{content_start, pos_};
    ++pos_;
    word.parts.reserve(1);
    word.parts.push_back(WordPart{WordPart::Literal{
        std::string(text_.substr(content.start, content.size())), content}});
    word.kind = WordKind::Braced;
  } else {
    if (auto error = collect_parts(/*quoted=*/false)) return error;
    word.parts.assign(std::make_move_iterator(scratch_parts_.begin()),
                      std::make_move_iterator(scratch_parts_.end()));
    word.kind = WordKind::Bare;
  }
  word.span = {start, pos_};
  words.push_back(std::move(word));
  return std::nullopt;
}

std::optional<WordError> Scanner::collect_parts(bool quoted) {
  std::vector<WordPart>& parts = scratch_parts_;
  parts.clear();
  std::string literal;
  std::uint32_t literal_start = pos_;
  auto close_literal = [&] {
    if (literal.empty()) return;
    parts.push_back(WordPart{WordPart::Literal{std::move(literal), {literal_start, pos_}}});
    literal.clear();
  };
  while (!at_end()) {
    const char c = peek();
    if (quoted ? c == '"' : (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ';')) break;
    if (c == '$') {
      close_literal();
      const std::uint32_t start = pos_;
      ++pos_;
      if (at_end()) return WordError{"expected variable name after `$`"};
      if (peek() == '{') {
        ++pos_;
        const auto close = text_.find('}', pos_);
        if (close == std::string_view::npos) {
          pos_ = size();
          return WordError{"unterminated `${...}`"};
        }
        std::string name(text_.substr(pos_, close - pos_));
        pos_ = static_cast<std::uint32_t>(close) + 1;
        parts.push_back(WordPart{WordPart::Var{std::move(name), {start, pos_}, true}});
      } else {
        const std::uint32_t name_start = pos_;
        while (!at_end()) {
          const auto d = peek_char();
          const bool name_char = internal::is_ascii_alnum(d.ch) || d.ch == U'_' || d.ch == U':' ||
                                 (d.ch >= 0x80 && (internal::is_alphabetic(d.ch) || internal::is_numeric(d.ch)));
          if (!name_char) break;
          pos_ += d.len;
        }
        parts.push_back(WordPart{WordPart::Var{
            std::string(text_.substr(name_start, pos_ - name_start)), {start, pos_}, false}});
      }
      literal_start = pos_;
      continue;
    }
    if (c == '[') {
      close_literal();
      const std::uint32_t start = pos_;
      ++pos_;
      int depth = 1;
      while (!at_end()) {
        const char b = peek();
        if (b == '\\') {
          ++pos_;
          advance_char();
          continue;
        }
        if (b == '[') {
          ++depth;
        } else if (b == ']' && --depth == 0) {
          break;
        }
        ++pos_;
      }
      if (at_end()) return WordError{"unterminated `[...]` command substitution"};
      std::string text(text_.substr(start + 1, pos_ - start - 1));
      ++pos_;
      parts.push_back(WordPart{WordPart::Command{std::move(text), {}, {start, pos_}}});
      literal_start = pos_;
      continue;
    }
    if (c == '\\') {
      close_literal();
      const std::uint32_t start = pos_;
      ++pos_;
      if (at_end()) return WordError{"trailing `\\` at end of input"};
      const auto d = peek_char();
      pos_ += d.len;
      char32_t ch = d.ch;
      if (ch == U'n') {
        ch = U'\n';
      } else if (ch == U'r') {
        ch = U'\r';
      } else if (ch == U't') {
        ch = U'\t';
      }
      parts.push_back(WordPart{WordPart::Escape{ch, {start, pos_}}});
      literal_start = pos_;
      continue;
    }
    if (literal.empty()) literal_start = pos_;
    const auto len = peek_char().len;
    literal.append(text_.substr(pos_, len));
    pos_ += len;
  }
  close_literal();
  return std::nullopt;
}

CommandKind Scanner::classify(std::vector<Word>& words) const {
  if (words.empty()) return {CommandKind::Plain{}};
  const std::string* keyword = words[0].literal();
  if (keyword == nullptr) return {CommandKind::Plain{}};
  const std::size_t n = words.size();
  auto literal_of = [&](std::size_t i) -> std::optional<std::string> {
    const std::string* text = words[i].literal();
    return text ? std::optional<std::string>(*text) : std::nullopt;
  };
  auto is_literal = [&](std::size_t i, std::string_view want) {
    const std::string* text = words[i].literal();
    return text != nullptr && *text == want;
  };

  if (*keyword == "proc" && n >= 4) {
    ast::Proc proc;
    proc.name = literal_of(1);
    proc.name_span = words[1].span;
    proc.args_span = words[2].content_span();
    if (n == 4) {
      proc.body_span = words[3].content_span();
    } else {
      proc.return_type_span = words[3].content_span();
      proc.body_span = words[4].content_span();
    }
    return {std::move(proc)};
  }
  if (*keyword == "namespace" && n >= 4 && is_literal(1, "eval")) {
    return {CommandKind::NamespaceEval{literal_of(2), {}, words[2].span, words[3].content_span()}};
  }
  if ((*keyword == "type" || *keyword == "enum") && n >= 3) {
    const std::size_t body = n > 3 && is_literal(2, "=") ? 3 : 2;
    if (*keyword == "type") {
      return {ast::TypeDecl{literal_of(1), std::nullopt, words[1].span, words[body].content_span()}};
    }
    return {ast::EnumDecl{literal_of(1), {}, words[1].span, words[body].content_span()}};
  }
  if (*keyword == "src" && n == 2) return {CommandKind::Src{literal_of(1), words[1].span}};
  if (*keyword == "set") return {CommandKind::Set{}};
  return {CommandKind::Plain{}};
}

// ---------------------------------------------------------------------------------------------
// Second pass

ParseError shifted(ParseError error, std::uint32_t delta) {
  error.span = error.span.shifted(delta);
  return error;
}

std::string_view text_of(std::string_view source, Span span) {
  return source.substr(span.start, span.size());
}

/// Parses source[span] as a script, moving spans and errors to absolute offsets.
std::vector<Stmt> parse_sub_text(std::string_view source, Span span, LineMode mode,
                                 std::vector<ParseError>& errors) {
  std::vector<ParseError> sub_errors;
  Cursor cursor{text_of(source, span), 0};
  ast::Document doc = parse_document(cursor, sub_errors, mode);
  for (Stmt& stmt : doc.stmts) shift_stmt(stmt, span.start);
  for (ParseError& error : sub_errors) errors.push_back(shifted(std::move(error), span.start));
  return std::move(doc.stmts);
}

/// A nested script one level below `depth`, fully processed; past the bound, the error instead.
std::vector<Stmt> nested_script(std::string_view source, Span span, LineMode mode,
                                std::vector<ParseError>& errors, unsigned depth) {
  if (depth + 1 > kMaxNestingDepth) {
    errors.push_back({std::string(kNestingTooDeep), span});
    return {};
  }
  std::vector<Stmt> stmts = parse_sub_text(source, span, mode, errors);
  populate_procs(stmts, source, errors, depth + 1);
  return stmts;
}

/// Word positions (0-based, never the keyword) that hold control-flow bodies.
std::vector<std::size_t> body_positions(const std::vector<Word>& words) {
  std::vector<std::size_t> out;
  if (words.empty()) return out;
  const std::string* keyword = words[0].literal();
  if (keyword == nullptr) return out;
  const std::size_t n = words.size();
  auto is_literal = [&](std::size_t i, std::string_view want) {
    const std::string* text = words[i].literal();
    return text != nullptr && *text == want;
  };
  if (*keyword == "if") {
    // Positions here are 1-based as the keyword is word 1.
    std::size_t pos = 2;
    while (pos <= n) {
      if (pos == 2 && !is_literal(pos - 1, "elseif")) {
        out.push_back(pos + 1);
        pos += 2;
      } else if (is_literal(pos - 1, "elseif")) {
        out.push_back(pos + 2);
        pos += 3;
      } else if (pos >= 3 && is_literal(pos - 1, "else")) {
        out.push_back(pos + 1);
        pos += 2;
      } else {
        pos += 1;
      }
    }
  } else if (*keyword == "for") {
    out = {2, 4, 5};
  } else if (*keyword == "foreach") {
    out = {n};
  } else if (*keyword == "while") {
    out = {3};
  } else if (*keyword == "catch") {
    out = {2};
  } else if (*keyword == "dict" && n >= 2 && is_literal(1, "for")) {
    out = {n};
  }
  std::vector<std::size_t> zero_based;
  for (std::size_t p : out) {
    if (p >= 2 && p <= n) zero_based.push_back(p - 1);
  }
  return zero_based;
}

}  // namespace

ast::Document parse_document(Cursor& cursor, std::vector<ParseError>& errors, LineMode mode) {
  return Scanner(cursor, errors, mode).run();
}

void shift_stmt(Stmt& stmt, std::uint32_t delta) {
  if (auto* comment = stmt.get<Stmt::Comment>()) {
    comment->span = comment->span.shifted(delta);
    return;
  }
  if (auto* error = stmt.get<Stmt::Error>()) {
    error->span = error->span.shifted(delta);
    return;
  }
  auto& cmd = *stmt.get<Stmt::Command>();
  cmd.span = cmd.span.shifted(delta);
  if (cmd.doc_span) cmd.doc_span = cmd.doc_span->shifted(delta);
  for (Word& word : cmd.words) {
    word.span = word.span.shifted(delta);
    for (WordPart& part : word.parts) part.span_mut() = part.span().shifted(delta);
  }
  if (auto* proc = cmd.kind.get<CommandKind::Proc>()) {
    proc->name_span = proc->name_span.shifted(delta);
    proc->args_span = proc->args_span.shifted(delta);
    proc->body_span = proc->body_span.shifted(delta);
    if (proc->return_type_span) proc->return_type_span = proc->return_type_span->shifted(delta);
  } else if (auto* ns = cmd.kind.get<CommandKind::NamespaceEval>()) {
    ns->name_span = ns->name_span.shifted(delta);
    ns->body_span = ns->body_span.shifted(delta);
  } else if (auto* type = cmd.kind.get<CommandKind::Type>()) {
    type->name_span = type->name_span.shifted(delta);
    type->expr_span = type->expr_span.shifted(delta);
  } else if (auto* en = cmd.kind.get<CommandKind::Enum>()) {
    en->name_span = en->name_span.shifted(delta);
    en->body_span = en->body_span.shifted(delta);
  } else if (auto* src = cmd.kind.get<CommandKind::Src>()) {
    src->path_span = src->path_span.shifted(delta);
  }
}

void populate_procs(std::vector<Stmt>& stmts, std::string_view source,
                    std::vector<ParseError>& errors, unsigned depth) {
  for (Stmt& stmt : stmts) {
    auto* cmd = stmt.get<Stmt::Command>();
    if (cmd == nullptr) continue;

    for (Word& word : cmd->words) {
      for (WordPart& part : word.parts) {
        auto* subst = part.get<WordPart::Command>();
        if (subst == nullptr) continue;
        const Span inner{subst->span.start + 1,
                         subst->span.start + 1 + static_cast<std::uint32_t>(subst->text.size())};
        subst->script = nested_script(source, inner, LineMode::MultiLine, errors, depth);
      }
    }

    if (auto* proc = cmd->kind.get<CommandKind::Proc>()) {
      auto [signature, arg_errors] =
          proc_args::parse_proc_args(source, proc->args_span.start, proc->args_span.end);
      for (ParseError& error : arg_errors) errors.push_back(std::move(error));
      proc->signature = std::move(signature);
      if (proc->return_type_span) {
        auto type = type_parse::parse(text_of(source, *proc->return_type_span),
                                      proc->return_type_span->start);
        if (type) {
          proc->return_type = std::move(*type);
        } else {
          errors.push_back(std::move(type.error()));
        }
      }
      proc->signature->return_type = proc->return_type;
      proc->body = nested_script(source, proc->body_span, LineMode::Statements, errors, depth);
    } else if (auto* ns = cmd->kind.get<CommandKind::NamespaceEval>()) {
      ns->body = nested_script(source, ns->body_span, LineMode::Statements, errors, depth);
    } else if (auto* type = cmd->kind.get<CommandKind::Type>()) {
      auto expr = type_parse::parse(text_of(source, type->expr_span), type->expr_span.start);
      if (expr) {
        type->expr = std::move(*expr);
      } else {
        errors.push_back(std::move(expr.error()));
      }
    } else if (auto* en = cmd->kind.get<CommandKind::Enum>()) {
      auto variants = enum_parse::parse(text_of(source, en->body_span), en->body_span.start);
      if (variants) {
        en->variants = std::move(*variants);
      } else {
        errors.push_back(std::move(variants.error()));
      }
    } else {
      for (std::size_t i : body_positions(cmd->words)) {
        Word& word = cmd->words[i];
        if (word.kind != WordKind::Braced || word.span.size() <= 2) continue;
        const Span inner{word.span.start + 1, word.span.end - 1};
        word.script = nested_script(source, inner, LineMode::Statements, errors, depth);
      }
    }
  }
}

ParseOutput parse(std::string_view source) {
  ParseOutput out;
  if (source.size() > kMaxSourceSize) {
    out.errors.push_back({std::string(kTextTooLarge), {0, 0}});
    return out;
  }
  Cursor cursor{source, 0};
  out.document = parse_document(cursor, out.errors, LineMode::Statements);
  populate_procs(out.document.stmts, source, out.errors);
  return out;
}

}  // namespace trov_corla::parser
