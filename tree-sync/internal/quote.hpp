// File: tree-sync/internal/quote.hpp
// Quoting of texts for the debugging forms of errors.
#pragma once

#include <string>
#include <string_view>

namespace trov_sync::internal {

/// The text in Rust's debug form; the same as `platform::text::debug_quote`, kept for the
/// callers in tree.cpp and store.cpp.
std::string quote(std::string_view text);

/// The text with every maximal byte sequence that is not valid UTF-8 replaced by U+FFFD; the
/// same as `platform::text::to_utf8_lossy`, kept for the callers in tree.cpp and store.cpp.
std::string lossy_utf8(std::string_view text);

/// Whether the text is valid UTF-8; the same as `platform::text::is_valid_utf8`.
bool is_utf8(std::string_view text);

}  // namespace trov_sync::internal
