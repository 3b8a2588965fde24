// File: platform/text/rust_debug.hpp
// Quoting of texts and lists in the debug form user-facing messages use: a text in double
// quotes with backslash escapes, a list as `["a", "b"]`.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace platform::text {

/// `text` in double quotes, escaped the way Rust's `{:?}` prints a `str`: `\"`, `\\`, `\n`,
/// `\r`, `\t`, `\0`, and `\u{hex}` for characters that are not printable (controls, format
/// characters, separators other than the ASCII blank, unassigned and private-use code points)
/// and for combining marks. Bytes that are not valid UTF-8 become U+FFFD.
std::string debug_quote(std::string_view text);

/// Whether `name` is a strict or reserved keyword of Rust's 2021 edition (`_` is not counted), so
/// that generated Rust never uses it as an identifier.
bool is_rust_keyword(std::string_view name);

/// The texts as `["a", "b"]`: each quoted with `debug_quote`, joined by ", ", in brackets.
/// An empty list is `[]`.
std::string debug_list(std::span<const std::string> items);

}  // namespace platform::text
