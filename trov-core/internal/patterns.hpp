// File: trov-core/internal/patterns.hpp
// The five fixed regular expressions of the text-level reference discovery, compiled once (with
// UTF and Unicode properties, JIT when available) and shared by every caller.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "trov-core/error.hpp"

namespace trov_core::internal {

enum class Pattern {
  Entity,         // (?i)\bentity\s+(\w+)\s+is\b
  Package,        // (?i)\bpackage\s+(\w+)\s+is\b
  Use,            // (?i)use\s+work\.(\w+)
  Instantiation,  // (?i)\w+\s*:\s*entity\s+work\.(\w+)
  Component,      // (?i)component\s+(\w+)
};

/// Capture group 1 of every match of `pattern` in `text`, in order. `text` must be valid UTF-8.
/// Fails only when the pattern cannot be compiled.
std::expected<std::vector<std::string>, TrovError> capture_all(Pattern pattern,
                                                               std::string_view text);

}  // namespace trov_core::internal
