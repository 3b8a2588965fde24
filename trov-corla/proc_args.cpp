// File: trov-corla/proc_args.cpp
#include "trov-corla/proc_args.hpp"

namespace trov_corla::proc_args {

std::pair<ast::ProcSignature, std::vector<parser::ParseError>> parse_proc_args(
    std::string_view, std::uint32_t start, std::uint32_t end, unsigned) {
  ast::ProcSignature sig;
  sig.span = {start, end};
  return {std::move(sig), {}};
}

}  // namespace trov_corla::proc_args
