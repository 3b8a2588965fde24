// File: trov-corla/internal/tcl_word.hpp
// Quoting of texts spliced into generated Tcl, so that a name or value arrives as exactly one word
// (or list element) with its text unchanged, and never opens or closes a brace of the code around
// it.
#pragma once

#include <string>
#include <string_view>

namespace trov_corla::internal {

/// `text` as one Tcl word: as it is when it needs no quoting, else in braces when that keeps it
/// unchanged on one line, else with every special character escaped by a backslash. Never holds an
/// unescaped brace that is not matched, nor a line feed, so it can sit inside a braced body.
std::string tcl_word(std::string_view text);

/// `text` as one element of a Tcl list written inside braces: like `tcl_word`, but preferring
/// double quotes (which a list does not substitute in) over braces. The empty text is `""`.
std::string tcl_list_element(std::string_view text);

/// Whether `text` can be written between double quotes as a list element unchanged (no braces,
/// backslashes, double quotes or line breaks).
bool quotable_element(std::string_view text);

/// `text` escaped for use between double quotes in a Tcl script: `\`, `$`, `[`, `]` and `"` get a
/// backslash; line breaks and tabs become `\n`, `\r`, `\t`.
std::string tcl_quoted_text(std::string_view text);

}  // namespace trov_corla::internal
