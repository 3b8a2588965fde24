// File: platform/text/charset.hpp
// Turning bytes in a named character set (as an HTTP answer's Content-Type names it) into UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace platform::text {

/// The charset parameter of a Content-Type value ("text/plain; charset=ISO-8859-1" gives
/// "ISO-8859-1"), quotes removed; empty when there is none.
std::string charset_of(std::string_view content_type);

/// `bytes` decoded as UTF-8 text. A byte-order mark at the start decides the encoding; otherwise
/// `charset`, or UTF-8 when it is empty or not a charset ICU knows. Malformed sequences become
/// U+FFFD.
std::string decode_charset(std::string_view bytes, std::string_view charset);

}  // namespace platform::text
