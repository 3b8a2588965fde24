// File: platform/fs/netrc.hpp
// A reader for netrc files: machine entries with their login, password and account in file order,
// and the default entry. Errors name the line and the problem, never a word of the file, since any
// word may be a secret.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"

namespace platform::fs {

/// One `machine` (or `default`) entry.
struct NetrcEntry {
  std::string machine;  // empty for the default entry
  std::optional<std::string> login;
  std::optional<std::string> password;
  std::optional<std::string> account;

  bool operator==(const NetrcEntry&) const = default;
};

/// The entries of one netrc file.
struct Netrc {
  std::vector<NetrcEntry> machines;  // in file order
  std::optional<NetrcEntry> default_entry;
};

/// Why a netrc text could not be read: the 1-based line and what is wrong there.
struct NetrcError {
  std::size_t line = 0;
  std::string problem;

  /// "line {line}: {problem}".
  std::string message() const;
  /// None: the text says everything.
  const platform::Cause* cause() const { return nullptr; }
  /// `NetrcError { line: 3, problem: "..." }`.
  std::string debug_string() const;
};

/// Reads a netrc text. Words are separated by white space; a word may be written in double quotes
/// (with backslash escapes) to hold white space; `#` at the start of a word comments out the rest
/// of its line; `macdef NAME` skips everything up to the next empty line. `login`, `password` and
/// `account` take the next word as their value and belong to the entry before them.
std::expected<Netrc, NetrcError> parse_netrc(std::string_view text);

}  // namespace platform::fs
