// File: trov-lib/sim/internal/rust_ident.cpp
#include "trov-lib/sim/internal/rust_ident.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>

#include "platform/text/rust_debug.hpp"

namespace trov_lib::sim::internal {
// Keywords are tested first because a word such as "type" is well formed by its characters and
// would pass the loop below.
std::optional<std::string> identifier_problem(std::string_view name, std::string_view what) {
  const std::string quoted = platform::text::debug_quote(name);
  if (platform::text::is_rust_keyword(name))
    return fmt::format("{} {} is a Rust keyword", what, quoted);
  const auto* bytes = reinterpret_cast<const uint8_t*>(name.data());
  const auto length = static_cast<int32_t>(name.size());
  // Both cases need a test of their own: an empty name would never enter the loop, and "_" would
  // pass it.
  bool ok = !name.empty() && name != "_";
  for (int32_t i = 0; ok && i < length;) {
    const bool first = i == 0;
    UChar32 c;
    // U8_NEXT moves `i` past the whole character, which is why `first` is taken before it. It sets
    // `c` negative for ill-formed UTF-8, and that rejects the name.
    U8_NEXT(bytes, i, length, c);
    if (c < 0) {
      ok = false;
    } else if (first) {
      // The underscore is named here because it lacks XID_Start; it does have XID_Continue, so
      // later positions need no exception. In "a-b" the 'a' passes here and the '-' fails below.
      ok = c == '_' || u_hasBinaryProperty(c, UCHAR_XID_START);
    } else {
      ok = u_hasBinaryProperty(c, UCHAR_XID_CONTINUE);
    }
  }
  if (!ok) return fmt::format("{} {} is not a Rust identifier", what, quoted);
  return std::nullopt;
}

}  // namespace trov_lib::sim::internal
