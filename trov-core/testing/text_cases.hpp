// File: trov-core/testing/text_cases.hpp
// Tables of VHDL texts, each row with the names that reading its text gives, and the one loop
// that checks them: the shape the scanners' and the file cache's tests share.
#pragma once

#include <gtest/gtest.h>

#include <expected>
#include <span>
#include <string>
#include <vector>

namespace trov_core::testing {

/// One row: what it shows (named when it fails), the text, and the names read from it, in order.
struct TextCase {
  const char* what;
  const char* text;
  std::vector<std::string> names;
};

namespace internal {
template <typename T>
inline constexpr bool kIsExpected = false;
template <typename T, typename E>
inline constexpr bool kIsExpected<std::expected<T, E>> = true;
}  // namespace internal

/// Checks every row of `cases`: `read(text)` gives the row's names. `read` returns the names, or
/// a `std::expected` of them that must hold a value; a read that fails ends the table.
template <typename Read>
void expect_names(std::span<const TextCase> cases, Read read) {
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.what);
    const auto names = read(c.text);
    if constexpr (internal::kIsExpected<std::remove_cvref_t<decltype(names)>>) {
      ASSERT_TRUE(names.has_value()) << names.error().message();
      EXPECT_EQ(*names, c.names);
    } else {
      EXPECT_EQ(names, c.names);
    }
  }
}

}  // namespace trov_core::testing
