// File: trov-corla/problems.hpp
// The problems of a load or a compilation as lines for people, each naming its place in the file it
// was found in: "path:line:column: error: message". corla-compile prints them; the compile service
// of a Vivado session puts them in the message of a refused compilation.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "trov-corla/compile.hpp"
#include "trov-corla/loader.hpp"

namespace trov_corla::problems {

/// One problem, as printed.
struct Problem {
  std::string line;   // "path:line:column: error: message", no line feed
  bool error = true;  // false for a warning
};

/// The parse errors a load failed with (none for other load failures), in order.
std::vector<Problem> of_load_error(const loader::LoadError& error);

/// The parse errors and the diagnostics of a compiled program, in that order, placed in the files
/// of `program`, whose spliced text was compiled.
std::vector<Problem> of_program(const loader::LoadedProgram& program,
                                const compile::CompiledProgram& compiled);

/// Whether any of `problems` is an error.
bool any_error(const std::vector<Problem>& problems);

/// The first `limit` errors of `problems`, one a line, each line preceded by a line feed, and a
/// last line counting the errors left out, if any. Empty when there is no error.
std::string first_errors(const std::vector<Problem>& problems, std::size_t limit);

}  // namespace trov_corla::problems
