// File: trov-corla/proc_args.cpp
#include "trov-corla/proc_args.hpp"

#include <fmt/format.h>

#include <charconv>
#include <optional>
#include <string>
#include <utility>

#include "trov-corla/internal/chars.hpp"
#include "trov-corla/type_parse.hpp"

namespace trov_corla::proc_args {

namespace {

using ast::Attribute;
using ast::AttributeValue;
using parser::ParseError;
using span::Span;

/// The cursor over one argument block.
class State {
 public:
  // The base is the offset of the block's first character in the whole source. The cursor counts
  // within the block, and abs() adds the base when a span is made.
  State(std::string_view input, std::uint32_t base) : input_(input), base_(base) {}

  std::vector<ast::ProcArg> parse_args();
  // Moves the errors out, so it is called once, after parse_args() has finished.
  std::vector<ParseError> take_errors() { return std::move(errors_); }

 private:
  bool at_end() const { return pos_ >= input_.size(); }
  // Reads without a bounds check; callers test at_end() first.
  char peek() const { return input_[pos_]; }
  bool peek_is(char c) const { return !at_end() && input_[pos_] == c; }
  internal::Decoded peek_char() const { return internal::decode(input_, pos_); }
  // Advances by a whole decoded character, so the cursor never stops inside a multi-byte one.
  void bump() {
    if (!at_end()) pos_ += peek_char().len;
  }
  std::uint32_t abs(std::size_t pos) const { return base_ + static_cast<std::uint32_t>(pos); }
  Span span(std::size_t from, std::size_t to) const { return {abs(from), abs(to)}; }
  void report(std::string message, Span where) { errors_.push_back({std::move(message), where}); }

  bool at_unicode_ws() const { return !at_end() && internal::is_white_space(peek_char().ch); }
  void skip_unicode_ws() {
    while (at_unicode_ws()) bump();
  }
  // Leaves the line feed alone: the colon of a type, and the type after it, have to be on the line
  // of the argument's name.
  void skip_horizontal_ws() {
    while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\r')) ++pos_;
  }
  void skip_ws_and_newlines() {
    while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\r' || peek() == '\n'))
      ++pos_;
  }
  // Stops in front of the comma or parenthesis without consuming it, so that the loop in
  // parse_attribute() can go on with the next value or close the list.
  void skip_to_value_end() {
    while (!at_end() && peek() != '\n' && peek() != ')' && peek() != ',') bump();
  }

  std::string consume_ident();
  std::optional<Attribute> parse_attribute();
  std::optional<AttributeValue> parse_value();

  std::vector<ParseError> errors_;
  std::string_view input_;
  std::size_t pos_ = 0;
  std::uint32_t base_;
};

std::string State::consume_ident() {
  const std::size_t start = pos_;
  // An empty result means that no identifier starts here and the cursor has not moved. Callers
  // take it as the failure case.
  if (at_end() || !internal::is_ident_start(peek_char().ch)) return {};
  bump();
  while (!at_end() && internal::is_ident_continue(peek_char().ch)) bump();
  return std::string(input_.substr(start, pos_ - start));
}

std::vector<ast::ProcArg> State::parse_args() {
  std::vector<ast::ProcArg> args;
  std::vector<std::string> docs;
  std::optional<Span> doc_span;
  std::vector<Attribute> attrs;
  // Also needed after an argument was stored: docs and attrs have been moved from by then, and
  // clearing gives them a known state for the next argument.
  auto drop_pending = [&] {
    docs.clear();
    doc_span.reset();
    attrs.clear();
  };

  while (!at_end()) {
    // Comment and doc lines before the argument.
    for (;;) {
      skip_unicode_ws();
      if (!peek_is('#')) break;
      const std::size_t hash = pos_;
      ++pos_;
      bool doc = false;
      if (peek_is('#')) {
        ++pos_;
        doc = true;
      }
      // Drops a single space after the marker; deeper indentation stays part of the doc text.
      if (peek_is(' ')) ++pos_;
      const std::size_t text_start = pos_;
      const auto lf = input_.find('\n', pos_);
      // Stops on the line feed, which the next round skips as white space. A plain comment between
      // two doc lines therefore does not separate them.
      pos_ = lf == std::string_view::npos ? input_.size() : lf;
      if (doc) {
        docs.emplace_back(input_.substr(text_start, pos_ - text_start));
        // Keeps the start of the first doc line and moves the end. For "## a" and "## b" on two
        // lines at offset 0, the span is first [0, 4) and then [0, 9).
        doc_span = Span{doc_span ? doc_span->start : abs(hash), abs(pos_)};
      }
    }
    if (at_end()) {
      if (!docs.empty()) {
        report("doc comment with no following argument", span(pos_, pos_));
      }
      break;
    }

    const std::size_t arg_start = pos_;
    while (peek_is('@')) {
      // A failed attribute has still consumed its '@', so the loop makes progress. For "@ x" the
      // error is reported and x is then read as the argument's name.
      if (auto attr = parse_attribute()) attrs.push_back(std::move(*attr));
      skip_ws_and_newlines();
    }

    skip_horizontal_ws();
    // Reached when attributes end the block without an argument to belong to.
    if (at_end()) {
      report("expected argument name", span(arg_start, pos_));
      drop_pending();
      break;
    }
    const std::size_t name_start = pos_;
    std::string name = consume_ident();
    if (name.empty()) {
      // Recovery skips to the next white space and discards the docs and attributes gathered so
      // far, so that they do not attach to a later argument.
      report(fmt::format("expected argument name, found {}", internal::char_at(input_, pos_)),
             span(pos_, pos_ + 1));
      while (!at_end() && !at_unicode_ws()) bump();
      drop_pending();
      continue;
    }
    ast::ProcArg arg;
    arg.name = std::move(name);
    arg.name_span = span(name_start, pos_);

    skip_horizontal_ws();
    if (peek_is(':')) {
      ++pos_;
      skip_horizontal_ws();
      const std::size_t type_start = pos_;
      while (!at_end() && peek() != '#' && !at_unicode_ws()) bump();
      // The type's text runs to the first white space or '#'. Its absolute start is passed along
      // so that the parser's spans need no shifting here.
      auto type = type_parse::parse(input_.substr(type_start, pos_ - type_start), abs(type_start));
      if (type) {
        arg.ty = std::move(*type);
      } else {
        // The argument is kept without a type, so one bad type does not hide the argument or those
        // after it.
        errors_.push_back(std::move(type.error()));
      }
    }

    arg.docs = std::move(docs);
    arg.attributes = std::move(attrs);
    arg.doc_span = doc_span;
    // Starts at the first attribute, if there is one; the doc lines have their own span.
    arg.span = span(arg_start, pos_);
    args.push_back(std::move(arg));
    drop_pending();
  }
  return args;
}

// Expects the cursor on '@'. Without a name it returns nothing; an unterminated list still gives
// the attribute with the values read so far.
std::optional<Attribute> State::parse_attribute() {
  const std::size_t at = pos_;
  ++pos_;  // '@'
  const std::size_t name_start = pos_;
  std::string name = consume_ident();
  if (name.empty()) {
    report("expected attribute name after @", span(at, at + 1));
    return std::nullopt;
  }
  Attribute attr;
  attr.name = std::move(name);
  attr.name_span = span(name_start, pos_);
  if (peek_is('(')) {
    ++pos_;
    for (;;) {
      skip_ws_and_newlines();
      if (at_end()) {
        report("unterminated attribute argument list", span(at, pos_));
        break;
      }
      if (peek() == ')') {
        ++pos_;
        break;
      }
      // A rejected value has been reported already and is left out, while the values after it are
      // still read.
      if (auto value = parse_value()) attr.args.push_back(std::move(*value));
      skip_ws_and_newlines();
      // The comma is optional, so "@a(1 2)" gives two values. Consuming it here also gets past a
      // comma found where a value was expected, on which parse_value() does not move.
      if (peek_is(',')) ++pos_;
    }
  }
  attr.span = span(at, pos_);
  return attr;
}

// The caller has checked that the cursor is not at the end, since the first character is read at
// once.
std::optional<AttributeValue> State::parse_value() {
  const std::size_t start = pos_;
  const char c = peek();
  if (c == '-' || internal::is_ascii_digit(static_cast<unsigned char>(c))) {
    if (c == '-') ++pos_;
    while (!at_end() && internal::is_ascii_digit(static_cast<unsigned char>(peek()))) ++pos_;
    const std::string_view digits = input_.substr(start, pos_ - start);
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // Catches a lone "-", which has no digits, and values outside 64 bits such as
    // 9223372036854775808.
    if (ec != std::errc{} || end != digits.data() + digits.size()) {
      report(fmt::format("invalid integer: {}", digits), span(start, pos_));
      skip_to_value_end();
      return std::nullopt;
    }
    return AttributeValue{AttributeValue::Int{value, span(start, pos_)}};
  }
  if (c == '"') {
    ++pos_;
    std::string value;
    for (;;) {
      if (at_end()) {
        report("unterminated string", span(start, pos_));
        break;
      }
      if (peek() == '"') {
        ++pos_;
        break;
      }
      // The backslash is dropped and the character after it taken literally: \" gives a quote
      // without ending the string, and \n gives the letter n.
      if (peek() == '\\') {
        ++pos_;
        if (at_end()) continue;  // reported as unterminated on the next round
      }
      const auto len = peek_char().len;
      value.append(input_.substr(pos_, len));
      pos_ += len;
    }
    return AttributeValue{AttributeValue::Str{std::move(value), span(start, pos_)}};
  }
  if (internal::is_ident_start(peek_char().ch)) {
    std::string ident = consume_ident();
    return AttributeValue{AttributeValue::Ident{std::move(ident), span(start, pos_)}};
  }
  report(fmt::format("expected attribute value, found {}", internal::char_at(input_, pos_)),
         span(pos_, pos_ + 1));
  skip_to_value_end();
  return std::nullopt;
}

}  // namespace

std::pair<ast::ProcSignature, std::vector<parser::ParseError>> parse_proc_args(
    std::string_view source, std::uint32_t start, std::uint32_t end) {
  // Needs start <= end and start within the source: substr throws for a start past the end, and
  // end - start would wrap around if they were reversed.
  State state(source.substr(start, end - start), start);
  ast::ProcSignature signature;
  signature.args = state.parse_args();
  signature.span = {start, end};
  return {std::move(signature), state.take_errors()};
}

}  // namespace trov_corla::proc_args
