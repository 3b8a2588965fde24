// File: trov-core/internal/patterns.hpp
// The fixed regular expression of the entity search, compiled once (with UTF and Unicode
// properties, JIT when available) and shared by every caller.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "trov-core/error.hpp"

namespace trov_core::internal {

enum class Pattern {
  Entity,  // (?i)\bentity\s+(\w+)\s+is\b
};

/// Capture group 1 of every match of `pattern` in `text`, in order. `text` must be valid UTF-8.
/// Fails only when the pattern cannot be compiled.
std::expected<std::vector<std::string>, TrovError> capture_all(Pattern pattern,
                                                               std::string_view text);

}  // namespace trov_core::internal
