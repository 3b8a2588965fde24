// File: tree-sync/internal/quote.cpp
#include "tree-sync/internal/quote.hpp"

#include "platform/text/rust_debug.hpp"
#include "platform/text/unicode.hpp"

namespace trov_sync::internal {

// Each function here hands its text straight to a platform text helper, so a change in that
// helper's result reaches the callers unaltered.
bool is_utf8(std::string_view text) { return platform::text::is_valid_utf8(text); }

std::string lossy_utf8(std::string_view text) { return platform::text::to_utf8_lossy(text); }

std::string quote(std::string_view text) { return platform::text::debug_quote(text); }

}  // namespace trov_sync::internal
