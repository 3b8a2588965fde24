// File: api-types/internal/white_space.hpp
// Unicode White_Space trimming and splitting of UTF-8 text, for the query lists.
#pragma once

#include <string_view>
#include <vector>

namespace trov_api_types_versions::v1::internal {

/// True for the code points of the Unicode White_Space property.
bool is_white_space(char32_t c);

/// The text without leading and trailing white space.
std::string_view trim_white_space(std::string_view text);

/// The pieces between runs of white space; no piece is empty.
std::vector<std::string_view> split_white_space(std::string_view text);

}  // namespace trov_api_types_versions::v1::internal
