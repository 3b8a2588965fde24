// File: trov-core/internal/patterns_test.cpp
// The discovery patterns give the same captures before and after they are JIT compiled, which
// happens part way through a run once they have scanned enough text.
#include "trov-core/internal/patterns.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace trov_core::internal {
namespace {

TEST(Patterns, CapturesAreTheSameBeforeAndAfterJitCompiling) {
  const std::string small = "ENTITY alu IS end;\n-- entity\nentity  Mux_2\tis\nport map";
  const std::vector<std::string> small_names = {"alu", "Mux_2"};
  ASSERT_EQ(capture_all(Pattern::Entity, small).value(), small_names);

  // One scan of well over the threshold, with a match at its very end.
  std::string large;
  std::vector<std::string> large_names;
  for (int i = 0; large.size() < 256 * 1024; ++i) {
    large += "architecture a of b is begin end; entity e" + std::to_string(i) + " is\n";
    large_names.push_back("e" + std::to_string(i));
  }
  EXPECT_EQ(capture_all(Pattern::Entity, large).value(), large_names);
  EXPECT_EQ(capture_all(Pattern::Entity, small).value(), small_names);
  EXPECT_EQ(capture_all(Pattern::Entity, "entityx is").value(), std::vector<std::string>{});
}

}  // namespace
}  // namespace trov_core::internal
