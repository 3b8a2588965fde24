// File: trov-corla/type_parse.hpp
// Type expressions: `Name`, `Name<T, U>`, `Enum::Variant` and `a::b::c` paths.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "trov-corla/ast.hpp"
#include "trov-corla/parse_error.hpp"

namespace trov_corla::type_parse {

/// Parses the whole of `text`, whose first byte is at absolute offset `base`; stops at the first
/// error. Generic arguments nested deeper than `parser::kMaxNestingDepth` are an error rather than
/// a deep recursion.
std::expected<ast::TypeExpr, parser::ParseError> parse(std::string_view text, std::uint32_t base);

}  // namespace trov_corla::type_parse
