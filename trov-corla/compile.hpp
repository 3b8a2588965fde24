// File: trov-corla/compile.hpp
// The whole back end over one loaded program text: parse, build the declaration tables, emit the
// runtime preludes and overload dispatchers, lower every top-level statement.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "trov-corla/parse_error.hpp"
#include "trov-corla/validate.hpp"

namespace trov_corla::compile {

/// A compiled program and what was found on the way. The Tcl is produced whatever the problems;
/// the caller decides whether to use it.
struct CompiledProgram {
  /// The primitive prelude, the enum preludes and the dispatchers (each in name order), then the
  /// lowered statements, each followed by a line feed.
  std::string tcl;
  std::vector<parser::ParseError> parse_errors;
  std::vector<validate::Diagnostic> diagnostics;
};

/// Compiles `text`, normally the spliced text of a loaded program. Spans in the result index it.
CompiledProgram compile_program(std::string_view text);

}  // namespace trov_corla::compile
