#include "platform/text/unicode.hpp"

#include <gtest/gtest.h>

namespace platform::text {
namespace {

TEST(UnicodeWhiteSpace, TrimsEveryWhiteSpaceClassButNothingElse) {
  struct Case { std::string_view in, out; };
  const Case cases[] = {
      {"  2019\n", "2019"},
      {"\t\v\f\r 2008 ", "2008"},
      {"\u00a0\u2003x\u3000\u2029", "x"},   // no-break space, em space, ideographic, paragraph
      {"\u0085a b\u1680", "a b"},           // next line, ogham space mark
      {"\u200bx\u200b", "\u200bx\u200b"},   // zero-width space is not White_Space
      {"", ""},
      {" \u2028 ", ""},
      {"\xff x \xc3", "\xff x \xc3"},       // malformed bytes stop the trim
  };
  for (const auto& c : cases) EXPECT_EQ(trim_unicode_white_space(c.in), c.out) << c.in;
}

TEST(UnicodeWhiteSpace, Property) {
  EXPECT_TRUE(is_unicode_white_space(U' '));
  EXPECT_TRUE(is_unicode_white_space(U'\u205f'));
  EXPECT_FALSE(is_unicode_white_space(U'a'));
  EXPECT_FALSE(is_unicode_white_space(U'\u180e'));  // Mongolian vowel separator left the class
}

}  // namespace
}  // namespace platform::text
