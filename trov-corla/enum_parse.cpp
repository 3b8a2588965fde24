// File: trov-corla/enum_parse.cpp
#include "trov-corla/enum_parse.hpp"

namespace trov_corla::enum_parse {

std::expected<std::vector<ast::EnumVariant>, parser::ParseError> parse(std::string_view,
                                                                       std::uint32_t, unsigned) {
  return std::vector<ast::EnumVariant>{};
}

}  // namespace trov_corla::enum_parse
