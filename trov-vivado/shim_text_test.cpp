// The embedded shim is the file in the source tree, byte for byte.
#include <gtest/gtest.h>

#include "platform/fs/whole_file.hpp"
#include "trov-vivado/shim.hpp"

namespace trov_vivado {
namespace {

TEST(ShimText, IsTheSourceFile) {
  auto file = platform::fs::read_whole_file(TROV_VIVADO_SHIM_SOURCE);
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(shim_text(), *file);
}

}  // namespace
}  // namespace trov_vivado
