// File: trov-corla/parser.cpp
#include "trov-corla/parser.hpp"

namespace trov_corla::parser {

ParseOutput parse(std::string_view) { return {}; }
ast::Document parse_document(Cursor&, std::vector<ParseError>&, LineMode) { return {}; }
void shift_stmt(ast::Stmt&, std::uint32_t) {}
void populate_procs(std::vector<ast::Stmt>&, std::string_view, std::vector<ParseError>&, unsigned) {}

}  // namespace trov_corla::parser
