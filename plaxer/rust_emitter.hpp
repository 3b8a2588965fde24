// File: plaxer/rust_emitter.hpp
// A small writer of the Rust source the generator produces, laid out as a pretty-printer lays
// out a parsed file (four-space indentation, no blank lines between items), with the checks a
// Rust parser would make of the names it is given.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace plaxer::rust {

/// `pub const NAME: usize = VALUEusize;`
struct Const {
  std::string name;
  std::uint64_t value = 0;
};

/// One field: `pub NAME: TYPE,` in the struct and `NAME: INIT` in `new`.
struct Field {
  std::string name;
  std::string type;
  std::string init;
};

/// A struct with the bit-field derives and an inherent `pub fn new() -> Self`.
struct Struct {
  std::string name;
  std::vector<Field> fields;
};

/// The whole file: the three imports, the constants, then each struct and its impl block. Fails
/// with the parser's message when a name is a Rust keyword or no identifier at all.
std::expected<std::string, std::string> render_file(const std::vector<Const>& constants,
                                                    const std::vector<Struct>& structs);

/// Whether `name` can stand as a Rust identifier (not a keyword, no `r#`).
bool is_identifier(const std::string& name);

}  // namespace plaxer::rust
