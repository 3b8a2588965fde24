// File: trov-corla/enum_parse.hpp
// Enum bodies: one variant per line (or several separated by blanks), optionally `Name: TYPE`.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include "trov-corla/ast.hpp"
#include "trov-corla/parse_error.hpp"

namespace trov_corla::enum_parse {

/// Parses the enum body `text`, whose first byte is at absolute offset `base`. The first problem
/// is the result and nothing of the body is kept then.
std::expected<std::vector<ast::EnumVariant>, parser::ParseError> parse(std::string_view text,
                                                                       std::uint32_t base);

}  // namespace trov_corla::enum_parse
