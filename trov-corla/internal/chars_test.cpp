// File: trov-corla/internal/chars_test.cpp
#include "trov-corla/internal/chars.hpp"

#include <gtest/gtest.h>

namespace trov_corla::internal {
namespace {

TEST(CorlaCharsTest, DecodesUtf8AndStepsOverMalformedBytes) {
  struct Case {
    std::string text;
    char32_t ch;
    std::uint32_t len;
  };
  for (const Case& c : {Case{"a", U'a', 1}, Case{"\xC3\xA9", 0xE9, 2},
                        Case{"\xE2\x82\xAC", 0x20AC, 3}, Case{"\xF0\x9F\x98\x80", 0x1F600, 4},
                        // Overlong, surrogate, past U+10FFFF, truncated, stray continuation byte.
                        Case{"\xC0\x80", 0xFFFD, 1}, Case{"\xED\xA0\x80", 0xFFFD, 1},
                        Case{"\xF4\x90\x80\x80", 0xFFFD, 1}, Case{"\xE2\x82", 0xFFFD, 1},
                        Case{"\x80", 0xFFFD, 1}}) {
    const Decoded d = decode(c.text, 0);
    EXPECT_EQ(d.ch, c.ch) << c.text;
    EXPECT_EQ(d.len, c.len) << c.text;
  }
  EXPECT_EQ(char_at("\xC3\xA9x", 0), "\xC3\xA9");
  EXPECT_EQ(char_at("\xFF", 0), "\xEF\xBF\xBD");
  EXPECT_EQ(char_at("a", 1), "");
}

TEST(CorlaCharsTest, UnicodeClasses) {
  // White_Space: includes no-break space, next line and ideographic space; not U+001C or U+200B.
  for (char32_t c : {U' ', U'\t', U'\n', U'\v', U'\f', U'\r', char32_t{0x85}, char32_t{0xA0},
                     char32_t{0x2028}, char32_t{0x3000}}) {
    EXPECT_TRUE(is_white_space(c)) << std::hex << static_cast<std::uint32_t>(c);
  }
  for (char32_t c : {U'a', char32_t{0x1C}, char32_t{0x200B}}) {
    EXPECT_FALSE(is_white_space(c)) << std::hex << static_cast<std::uint32_t>(c);
  }
  // Alphabetic covers letters, letter numbers and some combining marks; numeric is Nd, Nl, No.
  for (char32_t c : {char32_t{0xAA}, char32_t{0x2160}, char32_t{0x345}, char32_t{0x4E2D}}) {
    EXPECT_TRUE(is_alphabetic(c)) << std::hex << static_cast<std::uint32_t>(c);
  }
  EXPECT_FALSE(is_alphabetic(0x663));
  EXPECT_TRUE(is_numeric(0x663));
  EXPECT_TRUE(is_numeric(0xBD));
  EXPECT_TRUE(is_numeric(0x2160));
  EXPECT_FALSE(is_numeric(U'_'));
  EXPECT_TRUE(is_ident_start(U'_'));
  EXPECT_FALSE(is_ident_start(U'1'));
  EXPECT_FALSE(is_ident_start(0x663));
  EXPECT_TRUE(is_ident_continue(0x663));
  EXPECT_FALSE(is_ident_continue(U'-'));
}

}  // namespace
}  // namespace trov_corla::internal
