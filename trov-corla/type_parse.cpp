// File: trov-corla/type_parse.cpp
#include "trov-corla/type_parse.hpp"

#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

#include "trov-corla/internal/chars.hpp"
#include "trov-corla/parser.hpp"

namespace trov_corla::type_parse {

namespace {

using ast::TypeExpr;
using parser::ParseError;
using span::Span;

// Parses a type expression by recursive descent over one string view with a single cursor.
// parse_all reads one type through parse_type, which calls itself for generic arguments, and then
// accepts nothing but blanks up to the end. The first mismatch travels up as the returned error,
// with no attempt to recover. The cursor counts from the start of the text, while reported
// positions have the base offset added, so they point into the larger source.
bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
// A digit may follow but not begin a name: `T1` is one name, `1T` is refused at the `1`.
bool is_type_ident_start(char c) {
  return internal::is_ascii_letter(static_cast<unsigned char>(c)) || c == '_';
}
bool is_type_ident_continue(char c) {
  return internal::is_ascii_alnum(static_cast<unsigned char>(c)) || c == '_';
}

struct Ident {
  std::string name;
  Span span;
};

class Parser {
 public:
  Parser(std::string_view input, std::uint32_t base) : input_(input), base_(base) {}

  std::expected<TypeExpr, ParseError> parse_all() {
    auto type = parse_type(0);
    if (!type) return type;
    skip_ws();
    if (!at_end()) {
      return std::unexpected(error(
          fmt::format("unexpected `{}` after type expression", internal::char_at(input_, pos_))));
    }
    return type;
  }

 private:
  bool at_end() const { return pos_ >= input_.size(); }
  bool peek_is(char c) const { return !at_end() && input_[pos_] == c; }
  // substr shortens the piece near the end, so a lone final `:` compares unequal. It would throw
  // if the cursor passed the end, so the cursor may move only over bytes already checked.
  bool peek_double_colon() const { return input_.substr(pos_, 2) == "::"; }
  std::uint32_t abs(std::size_t pos) const { return base_ + static_cast<std::uint32_t>(pos); }
  ParseError error(std::string message) const {
    // The span is empty and marks just the place where parsing stopped.
    return {std::move(message), {abs(pos_), abs(pos_)}};
  }

  void skip_ws() {
    while (!at_end() && is_ascii_space(input_[pos_])) ++pos_;
  }

  std::expected<Ident, ParseError> parse_ident() {
    skip_ws();
    if (at_end()) return std::unexpected(error("expected type name, found end of input"));
    if (!is_type_ident_start(input_[pos_])) {
      return std::unexpected(
          error(fmt::format("expected type name, found `{}`", internal::char_at(input_, pos_))));
    }
    const std::size_t start = pos_;
    while (!at_end() && is_type_ident_continue(input_[pos_])) ++pos_;
    return Ident{std::string(input_.substr(start, pos_ - start)), {abs(start), abs(pos_)}};
  }

  std::expected<TypeExpr, ParseError> parse_type(unsigned depth) {
    // Taken before parse_ident skips blanks, so a span built from start can begin at a blank,
    // while first->span begins at the name.
    const std::size_t start = pos_;
    auto first = parse_ident();
    if (!first) return std::unexpected(std::move(first.error()));
    skip_ws();

    if (peek_double_colon()) {
      pos_ += 2;
      auto second = parse_ident();
      if (!second) return std::unexpected(std::move(second.error()));
      skip_ws();
      // Two parts give a Qualified type, three or more a Named one: `a :: b :: c` is stored as the
      // name `a::b::c`, without the blanks.
      if (peek_double_colon()) {
        std::string path = first->name + "::" + second->name;
        while (peek_double_colon()) {
          pos_ += 2;
          auto next = parse_ident();
          if (!next) return std::unexpected(std::move(next.error()));
          skip_ws();
          path += "::";
          path += next->name;
        }
        if (peek_is('<')) {
          return std::unexpected(
              error(fmt::format("nested-namespace type `{}` cannot take generic arguments", path)));
        }
        return TypeExpr{TypeExpr::Named{std::move(path), {abs(start), abs(pos_)}}};
      }
      if (peek_is('<')) {
        return std::unexpected(error(fmt::format(
            "qualified type `{}::{}` cannot take generic arguments", first->name, second->name)));
      }
      return TypeExpr{TypeExpr::Qualified{std::move(first->name),
                                          std::move(second->name),
                                          first->span,
                                          second->span,
                                          {abs(start), abs(pos_)}}};
    }

    // The outermost type has depth 0, so a bound of N lets N nested `<` through and refuses the
    // next one.
    if (peek_is('<')) {
      // Each `<` is one level of recursion; past the bound it is refused at that `<`.
      if (depth + 1 > parser::kMaxNestingDepth) {
        return std::unexpected(
            ParseError{std::string(parser::kNestingTooDeep), {abs(pos_), abs(pos_ + 1)}});
      }
      ++pos_;
      std::vector<TypeExpr> args;
      for (;;) {
        // Each round needs an argument, so `A<>` and `A<B,>` both fail with an expected type name
        // at the `>`.
        auto arg = parse_type(depth + 1);
        if (!arg) return arg;
        args.push_back(std::move(*arg));
        skip_ws();
        if (at_end()) {
          // The error covers everything from the start of this type to the end of the text, not
          // only the cursor.
          return std::unexpected(
              ParseError{fmt::format("unterminated generic type `{}<\u2026>`: expected `>` or `,`",
                                     first->name),
                         {abs(start), abs(input_.size())}});
        }
        if (input_[pos_] == ',') {
          ++pos_;
          continue;
        }
        if (input_[pos_] == '>') {
          ++pos_;
          // The cursor is already past the `>`, so with base 0 the span of `A<B>` is 0 to 4.
          return TypeExpr{TypeExpr::Generic{
              std::move(first->name), std::move(args), first->span, {abs(start), abs(pos_)}}};
        }
        return std::unexpected(
            error(fmt::format("expected `>` or `,` in generic type `{}<\u2026>`, found `{}`",
                              first->name, internal::char_at(input_, pos_))));
      }
    }

    return TypeExpr{TypeExpr::Named{std::move(first->name), first->span}};
  }

  std::string_view input_;
  std::size_t pos_ = 0;
  std::uint32_t base_;
};

}  // namespace

std::expected<ast::TypeExpr, parser::ParseError> parse(std::string_view text, std::uint32_t base) {
  return Parser(text, base).parse_all();
}

}  // namespace trov_corla::type_parse
