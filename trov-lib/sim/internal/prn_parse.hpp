// File: trov-lib/sim/internal/prn_parse.hpp
// Splitting table text into fields at Unicode white space, shared by the table reader and the
// directive reader.
#pragma once

#include <cstddef>
#include <string_view>

namespace trov_lib::sim::internal {

/// The length of the white-space character at the start of `text` (ASCII blanks, and any
/// character with the Unicode White_Space property), or 0 when it does not start with one.
std::size_t white_space_length(std::string_view text);

/// The next field of `rest` (a run of characters that are not white space), with `rest` moved
/// past it; an empty view when only white space is left.
std::string_view next_field(std::string_view& rest);

/// `text` without white space at either end.
std::string_view trim(std::string_view text);

}  // namespace trov_lib::sim::internal
