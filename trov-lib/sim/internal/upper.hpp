// File: trov-lib/sim/internal/upper.hpp
// Unicode case mapping (full, locale-independent mappings: "ß" becomes "SS"), as table column
// names, plot kinds and DAC constant names are compared and written.
#pragma once

#include <string>
#include <string_view>

namespace trov_lib::sim::internal {

/// `text` in upper case; ASCII text takes a fast path. Ill-formed UTF-8 becomes U+FFFD first.
std::string to_upper(std::string_view text);

/// `text` in lower case, the same way.
std::string to_lower(std::string_view text);

}  // namespace trov_lib::sim::internal
