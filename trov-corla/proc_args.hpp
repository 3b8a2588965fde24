// File: trov-corla/proc_args.hpp
// The argument block of a proc: arguments with `##` doc lines, `@name(...)` attributes and `:
// TYPE`.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "trov-corla/ast.hpp"
#include "trov-corla/parse_error.hpp"

namespace trov_corla::proc_args {

/// Parses the argument block source[start, end) (character boundaries). Always returns a signature
/// with the arguments that could be read (return type absent, span = [start, end)) and every error
/// found, with absolute spans.
std::pair<ast::ProcSignature, std::vector<parser::ParseError>> parse_proc_args(
    std::string_view source, std::uint32_t start, std::uint32_t end);

}  // namespace trov_corla::proc_args
