// File: platform/text/unicode.hpp
// Unicode white space on UTF-8 text: the White_Space property, and trimming by it.
#pragma once

#include <string_view>

namespace platform::text {

/// True when `c` has the Unicode White_Space property (ASCII blanks, NEL, NBSP, the
/// typographic spaces, the line and paragraph separators, the ideographic space, ...).
bool is_unicode_white_space(char32_t c);

/// `text` without leading and trailing Unicode white space. Bytes that are not valid UTF-8 are
/// never white space, so trimming stops at them.
std::string_view trim_unicode_white_space(std::string_view text);

}  // namespace platform::text
