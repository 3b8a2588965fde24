// File: platform/toml/error.hpp
// The errors of reading and writing TOML: a syntax or record-mapping failure on the way in, a
// value the writer cannot express on the way out.
#pragma once

#include "platform/base/error.hpp"

namespace platform::toml {

/// A TOML document could not be read into records. Its message says what went wrong and, for
/// syntax and mapping errors, where ("... at line 3 column 7"); it has no cause.
struct ReadError : platform::SimpleError {
  using SimpleError::SimpleError;
};

/// A record could not be written as TOML (for example a path that is not UTF-8); no cause.
struct WriteError : platform::SimpleError {
  using SimpleError::SimpleError;
};

}  // namespace platform::toml
