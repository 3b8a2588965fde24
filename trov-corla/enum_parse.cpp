// File: trov-corla/enum_parse.cpp
#include "trov-corla/enum_parse.hpp"

#include <fmt/format.h>

#include <string>
#include <utility>

#include "trov-corla/internal/chars.hpp"
#include "trov-corla/type_parse.hpp"

namespace trov_corla::enum_parse {

// Turns an enum body into a list of variants in one left-to-right scan with a single cursor. Each
// round skips white space and comments, reads a name, and hands any text after a colon to
// `type_parse::parse`. Positions are relative to `text`, so each one goes through `abs` before it
// enters a span. The first bad name or failed payload returns at once and drops the variants
// collected so far.
std::expected<std::vector<ast::EnumVariant>, parser::ParseError> parse(std::string_view text,
                                                                       std::uint32_t base) {
  auto abs = [base](std::size_t pos) { return base + static_cast<std::uint32_t>(pos); };
  // Leaves out the line feed, so a colon must sit on the same line as its name; on the next line
  // it is reported as a bad variant name.
  auto is_blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  std::vector<ast::EnumVariant> variants;
  std::size_t pos = 0;
  const std::size_t n = text.size();
  for (;;) {
    // White space and `#` comments between variants.
    while (pos < n) {
      const char c = text[pos];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r') {
        ++pos;
      } else if (c == '#') {
        const auto lf = text.find('\n', pos);
        pos = lf == std::string_view::npos ? n : lf;
      } else {
        break;
      }
    }
    if (pos >= n) return variants;

    const char first = text[pos];
    if (!internal::is_ascii_letter(static_cast<unsigned char>(first)) && first != '_') {
      return std::unexpected(parser::ParseError{
          fmt::format("expected variant name, found `{}`", internal::char_at(text, pos)),
          {abs(pos), abs(pos)}});
    }
    ast::EnumVariant variant;
    const std::size_t name_start = pos;
    while (pos < n &&
           (internal::is_ascii_alnum(static_cast<unsigned char>(text[pos])) || text[pos] == '_')) {
      ++pos;
    }
    variant.name = std::string(text.substr(name_start, pos - name_start));
    variant.name_span = {abs(name_start), abs(pos)};
    while (pos < n && is_blank(text[pos])) ++pos;

    if (pos < n && text[pos] == ':') {
      ++pos;
      while (pos < n && is_blank(text[pos])) ++pos;
      const std::size_t payload_start = pos;
      const auto lf = text.find('\n', pos);
      // A payload takes the rest of its line, so `A B: int C` gives A without a payload and B with
      // `int C`, and a `#` there reaches the type parser.
      const std::size_t line_end = lf == std::string_view::npos ? n : lf;
      std::size_t payload_end = line_end;
      while (payload_end > payload_start && is_blank(text[payload_end - 1])) --payload_end;
      auto payload = type_parse::parse(text.substr(payload_start, payload_end - payload_start),
                                       abs(payload_start));
      if (!payload) return std::unexpected(std::move(payload.error()));
      variant.payload = std::move(*payload);
      variant.payload_span = {abs(payload_start), abs(payload_end)};
      // Unlike the payload span, this one keeps trailing blanks: `A: int` plus two spaces at base
      // 10 gives payload 13-16 and variant 10-18.
      variant.span = {abs(name_start), abs(line_end)};
      pos = line_end;
    } else {
      variant.payload_span = {abs(pos), abs(pos)};
      variant.span = {abs(name_start), abs(pos)};
    }
    variants.push_back(std::move(variant));
  }
}

}  // namespace trov_corla::enum_parse
