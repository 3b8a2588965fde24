// File: platform/toml/error.hpp
// The errors of reading and writing TOML: a syntax or record-mapping failure on the way in, a
// value the writer cannot express on the way out.
#pragma once

#include <string>

namespace platform::toml {

/// A TOML document could not be read into records. `message` says what went wrong and, for
/// syntax and mapping errors, where ("... at line 3 column 7").
struct ReadError {
  std::string message;
};

/// A record could not be written as TOML (for example a path that is not UTF-8).
struct WriteError {
  std::string message;
};

}  // namespace platform::toml
