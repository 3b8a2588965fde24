// File: trov-corla/parser.cpp
// The statement pass (words, comments, doc lines, statement attributes, command classes) and the
// second pass that parses nested scripts and declaration bodies.
#include "trov-corla/parser.hpp"

#include <charconv>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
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

// Reported once per command, however many attributes were pending: the span runs from the first of
// them to the last, and the command itself is kept.
constexpr std::string_view kNonProcAttributes =
    "attribute attached to non-proc statement \u2014 only `proc` declarations accept attributes "
    "here";

/// An error inside a word; it ends the whole statement.
class WordError {
 public:
  // Holds a view, not a copy, so the message must outlive the error. The scanner passes string
  // literals; `recover` makes the owned copies.
  explicit WordError(std::string_view message) : message_(message) {}
  std::string_view message() const { return message_; }

 private:
  std::string_view message_;
};

/// Lists reused by every scanner of one parse. Each finished list is copied out at its exact size:
/// a whole program's tree is built at once, and growing every small list by doubling costs more in
/// allocator work than the scanning itself. Nested scripts are scanned only between statements of
/// the scanner above them, so one set of lists serves them all.
struct Scratch {
  // Holds the words of the one command being read. `command_statement` clears it on entry and
  // moves the elements out at the end, so the capacity is kept from one command to the next.
  std::vector<Word> words;
  // Holds the parts of one word. `collect_parts` clears it first, so `read_word` has to move the
  // parts out before the next word is read.
  std::vector<WordPart> parts;
};

/// The statement scanner over one text (a whole file or a sub-text).
class Scanner {
 public:
  // `pos`, `errors` and `scratch` are held by reference: the caller sees where scanning stopped
  // and which errors were appended, and must keep all three alive as long as the scanner. Spans
  // are offsets into `text`, so a scanner over a sub-text yields relative spans that `shift_stmt`
  // later makes absolute.
  Scanner(std::string_view text, std::uint32_t& pos, std::vector<ParseError>& errors, LineMode mode,
          Scratch& scratch)
      : text_(text),
        pos_(pos),
        errors_(errors),
        multi_line_(mode == LineMode::MultiLine),
        scratch_(scratch) {}

  /// Reads everything up to the end of the text.
  ast::Document run();
  /// Reads one more piece (a statement, an attribute or a separator); false at the end of the text.
  bool step();
  /// The statements read so far and not taken.
  std::vector<Stmt>& produced() { return stmts_; }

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
  /// Collects the parts of a bare or quoted word into the scratch parts.
  std::optional<WordError> collect_parts(bool quoted);
  /// Moves over a bracketed or braced run whose opening character is already consumed; stops on
  /// the closing character that brings the depth to 0, or at the end of the text.
  void skip_balanced(char open, char close);
  void recover(std::uint32_t stmt_start, std::string_view message);

  CommandKind classify(std::vector<Word>& words) const;

  std::string_view text_;
  std::uint32_t& pos_;
  std::vector<ParseError>& errors_;
  bool multi_line_;
  Scratch& scratch_;

  std::vector<Stmt> stmts_;
  // Doc lines wait here for the next command. Attributes and separators in between leave them
  // alone, while a plain `#` comment or a broken statement discards them.
  std::vector<std::string> pending_docs_;
  std::optional<Span> pending_doc_span_;
  std::vector<Attribute> pending_attrs_;
};

/// Bytes that end an ordinary run inside a bare word (index 0) or a quoted word (index 1). Every
/// such byte is ASCII, and the bytes of a multi-byte UTF-8 character never are, so a run can be
/// stepped over byte by byte.
struct RunStops {
  // With 256 entries, an index cast to `unsigned char` is in range. The two tables differ on
  // purpose: blanks, line feeds and `;` are ordinary text inside quotes, and a `"` in the middle
  // of a bare word is ordinary too.
  bool bare[256] = {};
  bool quoted[256] = {};
  constexpr RunStops() {
    for (unsigned char c : {' ', '\t', '\n', '\r', ';', '$', '[', '\\'}) bare[c] = true;
    for (unsigned char c : {'"', '$', '[', '\\'}) quoted[c] = true;
  }
};
constexpr RunStops kRunStops;

// A line feed counts as blank in multi-line mode alone; in statement mode it is left in place as
// the separator that `step` and `command_statement` look for. A backslash directly before a line
// feed joins the lines in both modes.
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

// Line feeds are skipped whatever the line mode, so an attribute's argument list may span several
// lines.
void Scanner::skip_attr_ws() {
  while (!at_end()) {
    const char c = peek();
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
    ++pos_;
  }
}

// Returns an empty string and leaves the position alone when no identifier starts here; callers
// use the empty result as the "no match" answer.
std::string Scanner::consume_ident() {
  const std::uint32_t start = pos_;
  if (at_end() || !internal::is_ident_start(peek_char().ch)) return {};
  advance_char();
  while (!at_end() && internal::is_ident_continue(peek_char().ch)) advance_char();
  return std::string(text_.substr(start, pos_ - start));
}

// `#` and `@` have their special meaning here because this is the start of a statement. Each call
// that returns true has moved the position by at least one byte, which is what lets the loops in
// `run` and `StatementReader::next` end. Separators and attributes add nothing to `stmts_`.
bool Scanner::step() {
  skip_inline_ws();
  if (at_end()) return false;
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
  return true;
}

ast::Document Scanner::run() {
  const std::uint32_t start = pos_;
  while (step()) {
  }
  // Doc lines and attributes with no command after them are dropped silently.
  return ast::Document{std::move(stmts_), Span{start, size()}};
}

// The text runs up to the line feed, which stays unread for the next `step`. At most one space
// after the marker is dropped, so `## doc` gives the text `doc` with `doc` set. A backslash at the
// end of the line does not extend the comment.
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
    // Consecutive doc lines share one span: the start of the first is kept and the end moves to
    // the latest line.
    pending_doc_span_ = Span{pending_doc_span_ ? pending_doc_span_->start : start, pos_};
  } else {
    pending_docs_.clear();
    pending_doc_span_.reset();
  }
  stmts_.push_back(Stmt{Stmt::Comment{std::move(text), span, doc}});
}

// The attribute is not a statement of its own; it waits in `pending_attrs_` until
// `command_statement` hands it to a proc or reports it. A missing name also drops the attributes
// gathered before it, and scanning goes on right after the `@`.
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
        // The attribute is still recorded after this error, with the arguments read so far.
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
        // Skips to a delimiter so that one bad value costs one error and the rest of the list is
        // still read. With `(,1)` nothing is skipped here, the comma is consumed below, and `1`
        // becomes the argument.
        while (!at_end()) {
          const char c = peek();
          if (c == ' ' || c == '\t' || c == '\n' || c == ')' || c == ',') break;
          advance_char();
        }
      }
      skip_attr_ws();
      // The comma is optional: `(1 2)` and `(1, 2)` both give two arguments.
      if (peek_is(',')) ++pos_;
    }
  }
  attr.span = {at, pos_};
  pending_attrs_.push_back(std::move(attr));
}

// Tries `key=value` first, with the `=` directly after the key. The value is read by
// `parse_attribute_value`, so pairs do not nest.
std::optional<AttributeValue> Scanner::parse_attribute_list_value() {
  const std::uint32_t mark = pos_;
  std::string key = consume_ident();
  if (!key.empty() && peek_is('=')) {
    const Span key_span{mark, pos_};
    ++pos_;
    auto value = parse_attribute_value();
    if (!value) return std::nullopt;
    const Span span{mark, value->span().end};
    return AttributeValue{
        AttributeValue::KeyValue{std::move(key), key_span, std::move(*value), span}};
  }
  // Rewinds because the identifier may be just the beginning of a plain value, which may also
  // contain hyphens: in `foo-bar` the whole word has to be read again from its start.
  pos_ = mark;
  return parse_attribute_value();
}

// On failure the position may already have moved, for example past a lone `-` or past digits that
// do not fit. The caller resumes from there and does not rewind.
std::optional<AttributeValue> Scanner::parse_attribute_value() {
  if (at_end()) return std::nullopt;
  const std::uint32_t start = pos_;
  const char c = peek();
  if (c == '"') {
    ++pos_;
    std::string value;
    while (!at_end() && peek() != '"') {
      // A backslash here keeps the next character as it is, so `\n` in an attribute string gives
      // the letter `n`, unlike the escapes of command words.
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
    // Refuses a lone `-` and a number outside the 64-bit signed range: 9223372036854775807 is
    // accepted, one more is not.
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
    // Trailing hyphens are cut from the value but not from the span: `a--` yields the value `a`
    // with a span of three bytes.
    return AttributeValue{AttributeValue::Ident{std::string(value), {start, pos_}}};
  }
  return std::nullopt;
}

// Collects words until a separator or the end of the text, then classifies them and attaches the
// pending doc lines and attributes. The separator stays unread for `step`. If any word fails, the
// words already read are given up and `recover` records one error statement instead.
void Scanner::command_statement() {
  const std::uint32_t stmt_start = pos_;
  std::vector<Word>& words = scratch_.words;
  words.clear();
  for (;;) {
    skip_inline_ws();
    if (at_end()) break;
    const char c = peek();
    if (!multi_line_ && !words.empty() && c == '\n') {
      // A following line that starts with `-name` continues the command (keyword arguments).
      std::size_t look = pos_ + 1;
      // Looks ahead without moving the position, so when the next line is no continuation the line
      // feed is still there to end the command.
      while (look < text_.size() &&
             (text_[look] == ' ' || text_[look] == '\t' || text_[look] == '\r')) {
        ++look;
      }
      if (look + 1 < text_.size() && text_[look] == '-') {
        const auto next = static_cast<unsigned char>(text_[look + 1]);
        // `cmd a`, line feed, `  -x 1` is thus one command of four words. A digit counts too, so a
        // line that begins with `-1` also continues, while a `-` followed by a blank does not.
        if (internal::is_ascii_alnum(next) || next == '_' || next == '-') {
          ++pos_;
          continue;
        }
      }
    }
    // A `#` at the start of a later word begins a trailing comment, which leaves no statement
    // behind; within a word, as in `a#b`, it is ordinary text. The line feed is looked at again
    // afterwards, so a `-name` line still continues a command that ends in a comment.
    if (c == '#' && !words.empty()) {
      const auto lf = text_.find('\n', pos_);
      pos_ = lf == std::string_view::npos ? size() : static_cast<std::uint32_t>(lf);
      continue;
    }
    if ((c == '\n' && !multi_line_) || c == ';') break;
    if (auto error = read_word(words)) {
      recover(stmt_start, error->message());
      return;
    }
  }

  // Has to come before the words are moved out, since the class is derived from their texts and
  // spans.
  CommandKind kind = classify(words);
  std::vector<Word> exact(std::make_move_iterator(words.begin()),
                          std::make_move_iterator(words.end()));
  words.clear();
  std::vector<std::string> docs = std::move(pending_docs_);
  std::optional<Span> doc_span = pending_doc_span_;
  // A moved-from vector has no guaranteed contents, so it is cleared explicitly before the next
  // statement adds to it.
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
  // The span ends at the current position, so it includes blanks and any trailing comment before
  // the separator.
  stmts_.push_back(Stmt{Stmt::Command{
      std::move(exact), std::move(docs), std::move(kind), {stmt_start, pos_}, doc_span}});
}

// Skips from where the failed word left the position to the next `;` or, in statement mode, line
// feed. The problem goes both into the error list and into the tree, where an error statement
// keeps its place. Pending doc lines are dropped so that they do not end up on a later command.
void Scanner::recover(std::uint32_t stmt_start, std::string_view message) {
  pending_docs_.clear();
  pending_doc_span_.reset();
  while (!at_end() && peek() != ';' && (multi_line_ || peek() != '\n')) ++pos_;
  const Span span{stmt_start, pos_};
  errors_.push_back({std::string(message), span});
  stmts_.push_back(Stmt{Stmt::Error{std::string(message), span}});
}

// On success the position is just past the word. On failure nothing is added, and the position
// tells `recover` where to start skipping. No blank is required after a closing quote or brace:
// `"a"b` gives a quoted word `a` and then a bare word `b`.
std::optional<WordError> Scanner::read_word(std::vector<Word>& words) {
  const std::uint32_t start = pos_;
  Word word;
  const char c = peek();
  if (c == '"') {
    ++pos_;
    if (auto error = collect_parts(/*quoted=*/true)) return error;
    // `collect_parts` stops either on the closing quote or at the end of the text, so being at the
    // end means that the quote is missing.
    if (at_end()) return WordError{"unterminated string"};
    ++pos_;
    word.parts.assign(std::make_move_iterator(scratch_.parts.begin()),
                      std::make_move_iterator(scratch_.parts.end()));
    word.kind = WordKind::Quoted;
  } else if (c == '{') {
    ++pos_;
    const std::uint32_t content_start = pos_;
    skip_balanced('{', '}');
    if (at_end()) {
      // Only the rest of this line is lost: recovery resumes right after the `{`.
      pos_ = content_start;
      return WordError{"unterminated brace group"};
    }
    const Span content{content_start, pos_};
    ++pos_;
    word.parts.reserve(1);
    // Braced text is kept raw as a single literal, even when empty; `$` and `[` in it are not
    // interpreted. If it turns out to be a body, the second pass scans it as a script.
    word.parts.push_back(
        WordPart{WordPart::Literal{text_.substr(content.start, content.size()), content}});
    word.kind = WordKind::Braced;
  } else {
    if (auto error = collect_parts(/*quoted=*/false)) return error;
    word.parts.assign(std::make_move_iterator(scratch_.parts.begin()),
                      std::make_move_iterator(scratch_.parts.end()));
    word.kind = WordKind::Bare;
  }
  word.span = {start, pos_};
  words.push_back(std::move(word));
  return std::nullopt;
}

// Quotes give no protection here: in `[a "b]` the run ends at the `]`. For `{a {b} c}` the depth
// goes 1, 2, 1, 0. The closing character is not consumed, so callers recognise an unterminated run
// by `at_end()`.
void Scanner::skip_balanced(char open, char close) {
  // A backslash hides the character after it. Stepping byte by byte is the same as stepping by
  // characters here: the bytes that matter are ASCII, and no byte of a multi-byte character is.
  const char* const data = text_.data();
  const std::size_t end = text_.size();
  std::size_t i = pos_;
  int depth = 1;
#if defined(__SSE2__)
  // Bodies are scanned here once for every level they are nested in: step over sixteen bytes at a
  // time while none of them is an opening or closing character or a backslash.
  const __m128i open_bytes = _mm_set1_epi8(open);
  const __m128i close_bytes = _mm_set1_epi8(close);
  const __m128i backslashes = _mm_set1_epi8('\\');
#endif
  while (i < end) {
#if defined(__SSE2__)
    // A block is loaded only while sixteen whole bytes remain, so the load never reads past the
    // text; the shorter tail is handled byte by byte below.
    while (i + 16 <= end) {
      const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
      const int found = _mm_movemask_epi8(_mm_or_si128(
          _mm_or_si128(_mm_cmpeq_epi8(chunk, open_bytes), _mm_cmpeq_epi8(chunk, close_bytes)),
          _mm_cmpeq_epi8(chunk, backslashes)));
      if (found != 0) {
        // Bit k of the mask stands for byte k, so the lowest set bit is the nearest match: for a
        // block starting `abc}` the mask ends in 1000 and `i` moves on by 3. The zero check above
        // is required, as `__builtin_ctz` is undefined for 0.
        i += static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(found)));
        break;
      }
      i += 16;
    }
    // The block loop can land exactly on the end, where `data[i]` would be out of bounds.
    if (i >= end) break;
#endif
    const char b = data[i];
    if (b == '\\') {
      // A backslash that is the last byte moves one step, so the position cannot pass the end of
      // the text.
      i += i + 1 < end ? 2 : 1;
      continue;
    }
    if (b == open) {
      ++depth;
    } else if (b == close && --depth == 0) {
      break;
    }
    ++i;
  }
  pos_ = static_cast<std::uint32_t>(i);
}

// Leaves its result in `scratch_.parts` and the position on the byte that ended the word, or at
// the end of the text. Ordinary runs become literals that view the source; after each substitution
// or escape `literal_start` must be reset, or the next literal would include that part's text
// again.
std::optional<WordError> Scanner::collect_parts(bool quoted) {
  std::vector<WordPart>& parts = scratch_.parts;
  parts.clear();
  const bool* const stops = quoted ? kRunStops.quoted : kRunStops.bare;
  // The pending run of ordinary characters is the text from `literal_start` to the position.
  std::uint32_t literal_start = pos_;
  auto close_literal = [&] {
    // Empty runs are not recorded, so `$a$b` gives two variable parts with nothing between them.
    if (pos_ == literal_start) return;
    parts.push_back(WordPart{WordPart::Literal{text_.substr(literal_start, pos_ - literal_start),
                                               {literal_start, pos_}}});
  };
  while (!at_end()) {
    const char c = peek();
    if (!stops[static_cast<unsigned char>(c)]) {
      ++pos_;
      continue;
    }
    if (c == '$') {
      close_literal();
      const std::uint32_t start = pos_;
      ++pos_;
      if (at_end()) return WordError{"expected variable name after `$`"};
      if (peek() == '{') {
        ++pos_;
        // The name ends at the first `}`; neither nested braces nor backslashes are considered.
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
          const auto b = static_cast<unsigned char>(peek());
          // ASCII is decided without decoding. Colons belong to the name, so `$ns::v` is one
          // variable, while `(` does not: `$a(b)` gives the variable `a` followed by the literal
          // `(b)`.
          if (b < 0x80) {
            if (!internal::is_ascii_alnum(b) && b != '_' && b != ':') break;
            ++pos_;
            continue;
          }
          const auto d = peek_char();
          if (!internal::is_alphabetic(d.ch) && !internal::is_numeric(d.ch)) break;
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
      skip_balanced('[', ']');
      if (at_end()) return WordError{"unterminated `[...]` command substitution"};
      // The text leaves out both brackets. The script stays empty for now; `Populator::stmt` fills
      // it in from this text's length and the part's span.
      const std::string_view text = text_.substr(start + 1, pos_ - start - 1);
      ++pos_;
      parts.push_back(WordPart{WordPart::Command{text, {}, {start, pos_}}});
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
      // Just `n`, `r` and `t` are translated; any other escaped character stands for itself, so
      // `\$` gives a plain `$`.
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
    break;  // the end of the word
  }
  close_literal();
  return std::nullopt;
}

// Decides from the literal words alone and merely records where bodies, types and arguments lie;
// parsing them is left to the second pass. A declaration with too few words is not an error but an
// ordinary command, as is one whose keyword is not a plain literal.
CommandKind Scanner::classify(std::vector<Word>& words) const {
  if (words.empty()) return {CommandKind::Plain{}};
  const std::string_view* keyword = words[0].literal();
  if (keyword == nullptr) return {CommandKind::Plain{}};
  const std::size_t n = words.size();
  // A name built from substitutions has no literal text, so it is stored as absent while its span
  // is still recorded.
  auto literal_of = [&](std::size_t i) -> std::optional<std::string> {
    const std::string_view* text = words[i].literal();
    return text ? std::optional<std::string>(std::string(*text)) : std::nullopt;
  };
  auto is_literal = [&](std::size_t i, std::string_view want) {
    const std::string_view* text = words[i].literal();
    return text != nullptr && *text == want;
  };

  if (*keyword == "proc" && n >= 4) {
    ast::Proc proc;
    proc.name = literal_of(1);
    proc.name_span = words[1].span;
    proc.args_span = words[2].content_span();
    // Four words mean no return type. With five, as in `proc f {a: int} string {...}`, word 3 is
    // the type and word 4 the body; later words are not looked at.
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
    // The `=` is optional: the body is word 3 in `type T = int` and word 2 in `type T int`.
    const std::size_t body = n > 3 && is_literal(2, "=") ? 3 : 2;
    if (*keyword == "type") {
      return {
          ast::TypeDecl{literal_of(1), std::nullopt, words[1].span, words[body].content_span()}};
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

// `span` must be absolute in `source`. The result is a view, which is how nested words come to
// point into the original text.
std::string_view text_of(std::string_view source, Span span) {
  return source.substr(span.start, span.size());
}

/// The second pass over statements of one nesting level, sharing one set of scratch lists.
class Populator {
 public:
  Populator(std::string_view source, std::vector<ParseError>& errors)
      : source_(source), errors_(errors) {}

  void stmts(std::vector<Stmt>& list, unsigned depth) {
    for (Stmt& stmt : list) this->stmt(stmt, depth);
  }
  void stmt(Stmt& stmt, unsigned depth);

 private:
  /// Parses source[span] as a script, moving spans and errors to absolute offsets.
  std::vector<Stmt> sub_text(Span span, LineMode mode);
  /// A nested script one level below `depth`, fully processed; past the bound, the error instead.
  std::vector<Stmt> nested_script(Span span, LineMode mode, unsigned depth);
  void control_flow_bodies(std::vector<Word>& words, unsigned depth);

  std::string_view source_;
  std::vector<ParseError>& errors_;
  // Errors of the sub-text being scanned, still relative to it. `sub_text` forwards them before it
  // returns, so nested levels can reuse the list.
  std::vector<ParseError> sub_errors_;
  Scratch scratch_;
};

// Scans the piece from position 0 and then shifts the result: a command at 0-10 in a body that
// starts at 46 becomes 46-56. The scan is complete before any deeper level starts, which is why
// one scratch and one error list are enough. Shifting must come before the statements are walked,
// since `stmt` uses their spans to index the whole source.
std::vector<Stmt> Populator::sub_text(Span span, LineMode mode) {
  sub_errors_.clear();
  std::uint32_t pos = 0;
  std::vector<Stmt> stmts =
      Scanner(text_of(source_, span), pos, sub_errors_, mode, scratch_).run().stmts;
  for (Stmt& stmt : stmts) shift_stmt(stmt, span.start);
  for (ParseError& error : sub_errors_) errors_.push_back(shifted(std::move(error), span.start));
  return stmts;
}

// Top-level statements have depth 0, so the first nested script is level 1. A script past the
// bound yields one error over its whole span and an empty result, which stops the recursion there.
// Otherwise this level's scan errors are recorded before those of its nested parts.
std::vector<Stmt> Populator::nested_script(Span span, LineMode mode, unsigned depth) {
  if (depth + 1 > kMaxNestingDepth) {
    errors_.push_back({std::string(kNestingTooDeep), span});
    return {};
  }
  std::vector<Stmt> stmts = sub_text(span, mode);
  this->stmts(stmts, depth + 1);
  return stmts;
}

// Gives a script to those words that the command's grammar treats as code; the words also keep
// their literal text. Anything else, such as a condition, is left without one.
void Populator::control_flow_bodies(std::vector<Word>& words, unsigned depth) {
  if (words.empty()) return;
  const std::string_view* keyword = words[0].literal();
  if (keyword == nullptr) return;
  const std::size_t n = words.size();
  auto is_literal = [&](std::size_t i, std::string_view want) {
    const std::string_view* text = words[i].literal();
    return text != nullptr && *text == want;
  };
  // `position` counts the keyword as word 1; positions past the last word are ignored.
  auto body = [&](std::size_t position) {
    // The lower limit matters for a lone `foreach`: its last word is the keyword itself, which
    // must not be taken for a body.
    if (position < 2 || position > n) return;
    Word& word = words[position - 1];
    // A size of 2 is just `{}`, which gets no script. Quoted and bare words are skipped as well.
    if (word.kind != WordKind::Braced || word.span.size() <= 2) return;
    const Span inner{word.span.start + 1, word.span.end - 1};
    word.script = nested_script(inner, LineMode::Statements, depth);
  };
  if (*keyword == "if") {
    // For `if {a} {b} elseif {c} {d} else {e}` the position goes 2, 4, 7 and the bodies are words
    // 3, 6 and 8. In `if {a} then {b}` word 3 is the bare `then`, so no script is attached.
    std::size_t pos = 2;
    while (pos <= n) {
      if (pos == 2 && !is_literal(pos - 1, "elseif")) {
        body(pos + 1);
        pos += 2;
      } else if (is_literal(pos - 1, "elseif")) {
        body(pos + 2);
        pos += 3;
      } else if (pos >= 3 && is_literal(pos - 1, "else")) {
        body(pos + 1);
        pos += 2;
      } else {
        pos += 1;
      }
    }
  } else if (*keyword == "for") {
    // The first, third and fourth arguments are scripts; word 3, the loop condition, is an
    // expression and is passed over.
    body(2);
    body(4);
    body(5);
  } else if (*keyword == "foreach") {
    // The body is the last word, however many variable and list pairs come before it.
    body(n);
  } else if (*keyword == "while") {
    body(3);
  } else if (*keyword == "catch") {
    body(2);
  } else if (*keyword == "dict" && n >= 2 && is_literal(1, "for")) {
    body(n);
  }
}

// The order of the steps fixes the order of errors: substitutions in all words first, then the
// parts of a declaration, then its body. A failed part does not stop the later ones, so a proc
// with a bad return type still gets its body parsed. Comment and error statements have nothing to
// fill in.
void Populator::stmt(Stmt& stmt, unsigned depth) {
  auto* cmd = stmt.get<Stmt::Command>();
  if (cmd == nullptr) return;

  for (Word& word : cmd->words) {
    for (WordPart& part : word.parts) {
      auto* subst = part.get<WordPart::Command>();
      if (subst == nullptr) continue;
      const Span inner{subst->span.start + 1,
                       subst->span.start + 1 + static_cast<std::uint32_t>(subst->text.size())};
      // Multi-line mode makes line feeds inside brackets join words, so `[foo`, line feed, `bar]`
      // is one command.
      subst->script = nested_script(inner, LineMode::MultiLine, depth);
    }
  }

  if (auto* proc = cmd->kind.get<CommandKind::Proc>()) {
    // Receives the whole source with absolute bounds, and its errors are passed on without
    // shifting.
    auto [signature, arg_errors] =
        proc_args::parse_proc_args(source_, proc->args_span.start, proc->args_span.end);
    for (ParseError& error : arg_errors) errors_.push_back(std::move(error));
    proc->signature = std::move(signature);
    if (proc->return_type_span) {
      // The type parser sees just the piece, so it is also given the piece's offset in the source.
      auto type = type_parse::parse(text_of(source_, *proc->return_type_span),
                                    proc->return_type_span->start);
      if (type) {
        proc->return_type = std::move(*type);
      } else {
        errors_.push_back(std::move(type.error()));
      }
    }
    // Runs after the type is parsed so that the signature and the proc carry the same result,
    // including an absent one.
    proc->signature->return_type = proc->return_type;
    proc->body = nested_script(proc->body_span, LineMode::Statements, depth);
  } else if (auto* ns = cmd->kind.get<CommandKind::NamespaceEval>()) {
    ns->body = nested_script(ns->body_span, LineMode::Statements, depth);
  } else if (auto* type = cmd->kind.get<CommandKind::Type>()) {
    auto expr = type_parse::parse(text_of(source_, type->expr_span), type->expr_span.start);
    if (expr) {
      type->expr = std::move(*expr);
    } else {
      errors_.push_back(std::move(expr.error()));
    }
  } else if (auto* en = cmd->kind.get<CommandKind::Enum>()) {
    auto variants = enum_parse::parse(text_of(source_, en->body_span), en->body_span.start);
    if (variants) {
      en->variants = std::move(*variants);
    } else {
      errors_.push_back(std::move(variants.error()));
    }
  } else {
    // Declarations never get here, so their braced words receive no `script`; their bodies live in
    // the command's class instead.
    control_flow_bodies(cmd->words, depth);
  }
}

}  // namespace

// Runs the first pass alone: declaration bodies and substitutions stay unparsed until
// `populate_procs` is called with the same text. The cursor ends up at the end of the text.
ast::Document parse_document(Cursor& cursor, std::vector<ParseError>& errors, LineMode mode) {
  Scratch scratch;
  return Scanner(cursor.text, cursor.pos, errors, mode, scratch).run();
}

// Meant for statements fresh from the scanner. It does not descend into nested scripts, signatures
// or parsed types, because those are produced later from spans that are already absolute.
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
  // `classify` copied these spans out of the words, so moving the words alone would leave them
  // relative.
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

// `source` must be the text that the statements' spans are measured in, and `depth` the nesting
// level of `stmts`, with 0 for the top of a file.
void populate_procs(std::vector<Stmt>& stmts, std::string_view source,
                    std::vector<ParseError>& errors, unsigned depth) {
  Populator(source, errors).stmts(stmts, depth);
}

// The scanner keeps references to `pos`, `statement_errors` and `scratch` of this same object, and
// the populator to `nested_errors`. The state therefore has to stay at one address, which holding
// it through a pointer ensures.
struct StatementReader::State {
  explicit State(std::string_view text)
      : source(text),
        too_large(text.size() > kMaxSourceSize),
        scanner(text, pos, statement_errors, LineMode::Statements, scratch),
        populator(text, nested_errors) {}

  std::string_view source;
  bool too_large;
  std::uint32_t pos = 0;
  std::vector<ParseError> statement_errors;
  // Kept apart from the statement errors so that `take_errors` can list them as if the first pass
  // had run over the whole text before the second.
  std::vector<ParseError> nested_errors;
  Scratch scratch;
  Scanner scanner;
  Populator populator;
};

StatementReader::StatementReader(std::string_view source)
    : state_(std::make_unique<State>(source)) {}

// Defined here because destroying the `unique_ptr` needs the complete `State`.
StatementReader::~StatementReader() = default;

// Steps until a statement appears, since separators and attributes produce none, then runs the
// second pass on it before returning it. Its words view the source text, so that text must outlive
// the statement.
std::optional<Stmt> StatementReader::next() {
  if (state_->too_large) return std::nullopt;
  std::vector<Stmt>& produced = state_->scanner.produced();
  while (produced.empty()) {
    if (!state_->scanner.step()) return std::nullopt;
  }
  // A step completes at most one statement.
  std::optional<Stmt> stmt(std::move(produced.front()));
  produced.clear();
  state_->populator.stmt(*stmt, 0);
  return stmt;
}

// The list is complete once `next` has returned nothing. An earlier call hands over what has been
// found so far and empties both lists. For a text over the limit, each call reports the same
// single error.
std::vector<ParseError> StatementReader::take_errors() {
  std::vector<ParseError> errors;
  if (state_->too_large) {
    errors.push_back({std::string(kTextTooLarge), {0, 0}});
    return errors;
  }
  errors = std::move(state_->statement_errors);
  errors.insert(errors.end(), std::make_move_iterator(state_->nested_errors.begin()),
                std::make_move_iterator(state_->nested_errors.end()));
  state_->statement_errors.clear();
  state_->nested_errors.clear();
  return errors;
}

ParseOutput parse(std::string_view source) {
  ParseOutput out;
  StatementReader reader(source);
  // Past the limit the size might not fit a 32-bit offset, so the span keeps its initial value.
  if (source.size() <= kMaxSourceSize)
    out.document.span = {0, static_cast<std::uint32_t>(source.size())};
  while (auto stmt = reader.next()) out.document.stmts.push_back(std::move(*stmt));
  // Has to follow the loop, because the errors are collected while the statements are being read.
  out.errors = reader.take_errors();
  return out;
}

}  // namespace trov_corla::parser
