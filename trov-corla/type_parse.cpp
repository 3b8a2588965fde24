// File: trov-corla/type_parse.cpp
#include "trov-corla/type_parse.hpp"

namespace trov_corla::type_parse {

std::expected<ast::TypeExpr, parser::ParseError> parse(std::string_view, std::uint32_t base,
                                                       unsigned) {
  return std::unexpected(parser::ParseError{"not yet", {base, base}});
}

}  // namespace trov_corla::type_parse
