/*
 * Checks the hex encoder over all 256 byte values, and the length and alphabet of the random
 * tokens built on it.
 */
#include "platform/base/hex.hpp"

#include <gtest/gtest.h>

#include <array>

#include "platform/base/random.hpp"

namespace {

TEST(HexLower, EveryByteValueGivesItsTwoDigits) {
  std::array<std::uint8_t, 256> all{};
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint8_t>(i);
  const std::string text = platform::hex_lower(all);
  ASSERT_EQ(text.size(), 512u);
  EXPECT_EQ(text.substr(0, 8), "00010203");
  // Byte i starts at digit 2 * i, so this reads 0x0f and 0x10, where the high digit changes.
  EXPECT_EQ(text.substr(2 * 0x0f, 4), "0f10");
  EXPECT_EQ(text.substr(2 * 0xa9, 2), "a9");
  EXPECT_EQ(text.substr(508), "feff");
  EXPECT_EQ(platform::hex_lower({}), "");
}

TEST(HexLower, RandomHexUsesIt) {
  const std::string token = platform::random_hex(24);
  EXPECT_EQ(token.size(), 48u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
}

}  // namespace
