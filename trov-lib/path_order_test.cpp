// File: trov-lib/path_order_test.cpp
// Sorting in path order gives what comparing component by component gives, whichever way a list
// is sorted (by bytes with the separator lowest, or component by component).
#include "trov-lib/path_order.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace trov_lib {
namespace {

TEST(PathOrder, SortingAgreesWithComparingComponents) {
  using Paths = std::vector<std::filesystem::path>;
  // Lists sorted by bytes (every path plain, all absolute or all relative) and lists sorted
  // component by component (the others), with duplicates.
  const char* pieces[] = {"", "a", "b", "a-b", "ab", ".", "/", "//", "a.", "A", "\xff"};
  Paths every, plain_relative, plain_absolute;
  for (const char* x : pieces)
    for (const char* y : pieces)
      for (const char* z : pieces) {
        every.push_back(std::string(x) + "/" + y + "/" + z);
        const std::string word = std::string(x) + y + z;
        const std::string tail = z;
        if (word.empty() || word.find_first_of("/.") != std::string::npos || tail.empty() ||
            tail == "." || tail.find('/') != std::string::npos)
          continue;
        plain_relative.push_back("w/" + std::string(z) + "/" + word);
        plain_absolute.push_back("/w/" + word + "/" + z);
      }
  for (const auto& list : {every, plain_relative, plain_absolute}) {
    Paths expected = list;
    std::stable_sort(expected.begin(), expected.end(),
                     [](const auto& a, const auto& b) { return compare_components(a, b) < 0; });
    Paths sorted = list;
    sort_paths(sorted);
    EXPECT_EQ(sorted, expected) << list.front();

    Paths unique = list;
    sort_unique_paths(unique);
    expected.erase(
        std::unique(expected.begin(), expected.end(),
                    [](const auto& a, const auto& b) { return compare_components(a, b) == 0; }),
        expected.end());
    EXPECT_EQ(unique, expected) << list.front();
  }
}

}  // namespace
}  // namespace trov_lib
