#include "platform/text/unicode.hpp"

#include <gtest/gtest.h>

namespace platform::text {
namespace {

TEST(UnicodeWhiteSpace, TrimsEveryWhiteSpaceClassButNothingElse) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {"  2019\n", "2019"},
      {"\t\v\f\r 2008 ", "2008"},
      {"\u00a0\u2003x\u3000\u2029", "x"},  // no-break space, em space, ideographic, paragraph
      {"\u0085a b\u1680", "a b"},          // next line, ogham space mark
      {"\u200bx\u200b", "\u200bx\u200b"},  // zero-width space is not White_Space
      {"", ""},
      {" \u2028 ", ""},
      {"\xff x \xc3", "\xff x \xc3"},                      // malformed bytes stop the trim
      {"\xc0\xa0x\xe0\x80\xa0", "\xc0\xa0x\xe0\x80\xa0"},  // overlong blanks are malformed
      {"\xe0\x81\x85x\xc1\x85", "\xe0\x81\x85x\xc1\x85"},  // overlong next-line too
  };
  for (const auto& c : cases) EXPECT_EQ(trim_unicode_white_space(c.in), c.out) << c.in;
}

TEST(UnicodeWhiteSpace, Property) {
  EXPECT_TRUE(is_unicode_white_space(U' '));
  EXPECT_TRUE(is_unicode_white_space(U'\u205f'));
  EXPECT_FALSE(is_unicode_white_space(U'a'));
  EXPECT_FALSE(is_unicode_white_space(U'\u180e'));  // Mongolian vowel separator left the class
}

TEST(Utf8, Validation) {
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_TRUE(is_valid_utf8("a\u00e9\u20ac\U0001F600"));
  for (std::string_view bad :
       {"\xff", "\xc0\x80", "\xe0\x80\x80", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82", "\x80"})
    EXPECT_FALSE(is_valid_utf8(bad)) << bad;
  // Long ASCII runs are checked a word at a time: a fault at every offset of a word, before,
  // inside and at the end of the text, is still found, and good text around them still passes.
  for (std::size_t before = 0; before < 18; ++before) {
    const std::string ascii(before, 'a');
    EXPECT_TRUE(is_valid_utf8(ascii + "\u20ac" + std::string(before, 'b'))) << before;
    EXPECT_FALSE(is_valid_utf8(ascii + "\xe2\x82")) << before;
    EXPECT_FALSE(is_valid_utf8(ascii + "\xc0\x80" + std::string(20, 'c'))) << before;
    EXPECT_FALSE(is_valid_utf8(ascii + "\x80" + ascii)) << before;
  }
}

TEST(Utf8, AppendsEachCodePointInTheShortestFormAtEveryLengthBoundary) {
  struct Case {
    char32_t ch;
    std::string_view bytes;
  };
  const Case cases[] = {
      {U'\0', std::string_view("\0", 1)},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0xD7FF, "\xED\x9F\xBF"},
      {0xE000, "\xEE\x80\x80"},
      {0xFFFD, "\xEF\xBF\xBD"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
  };
  for (const Case& c : cases) {
    std::string out = "x";
    append_utf8(out, c.ch);
    // What was there stays; the character comes after it, and reads back as itself.
    EXPECT_EQ(out, "x" + std::string(c.bytes)) << static_cast<unsigned>(c.ch);
    EXPECT_TRUE(is_valid_utf8(out)) << static_cast<unsigned>(c.ch);
    EXPECT_EQ(decode_utf8_lossy(out), std::u32string(U"x") + c.ch) << static_cast<unsigned>(c.ch);
  }
}

TEST(Utf8, LossyReplacesMaximalSubparts) {
  const std::string r = "\uFFFD";
  EXPECT_EQ(to_utf8_lossy("ab"), "ab");
  EXPECT_EQ(to_utf8_lossy("a\xe2\x82z"), "a" + r + "z");  // truncated euro sign: one
  EXPECT_EQ(to_utf8_lossy("\x80\x80"), r + r);            // stray continuations: one each
  EXPECT_EQ(to_utf8_lossy("\xed\xa0\x80"), r + r + r);    // surrogate: no valid prefix
  EXPECT_EQ(to_utf8_lossy("\xf0\x9f\x98"), r);
  EXPECT_EQ(to_utf8_lossy("\xc3\xa9\xff"), "\u00e9" + r);
}

TEST(Utf8, DecodesCodePointsWithTheSameReplacements) {
  EXPECT_EQ(decode_utf8_lossy("a\u00e9\u20ac\U0001F600"), U"a\u00e9\u20ac\U0001F600");
  EXPECT_EQ(decode_utf8_lossy("a\xe2\x82z"), U"a\uFFFDz");
  EXPECT_EQ(decode_utf8_lossy("\xed\xa0\x80"), U"\uFFFD\uFFFD\uFFFD");
}

}  // namespace
TEST(Utf8, LossyReplacesEachInvalidSequence) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"plain", "plain"},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
      {"a\x80"
       "b",
       "a\xef\xbf\xbd"
       "b"},
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},                                  // overlong
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},                  // surrogate
      {"\xf4\x90\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // above U+10FFFF
      {"\xe2\x82", "\xef\xbf\xbd"},  // truncated: one replacement
      {"\xe2\x82"
       "a",
       "\xef\xbf\xbd"
       "a"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(to_utf8_lossy(in), out);
}

// VHDL's own character set: every byte is the code point of its value.
TEST(Latin1, EachByteIsItsCodePoint) {
  EXPECT_EQ(latin1_to_utf8("caf\xe9 90\xb0 \xff\x80\x7f"),
            "caf\xc3\xa9 90\xc2\xb0 \xc3\xbf\xc2\x80\x7f");
  EXPECT_EQ(latin1_to_utf8(""), "");
  std::string every;
  for (int b = 0; b < 256; ++b) every.push_back(static_cast<char>(b));
  const std::u32string decoded = decode_utf8_lossy(latin1_to_utf8(every));
  ASSERT_EQ(decoded.size(), 256u);
  for (int b = 0; b < 256; ++b) EXPECT_EQ(decoded[b], static_cast<char32_t>(b));
}

}  // namespace platform::text

TEST(Utf8, PrefixLengthEndsBetweenCharacters) {
  struct Case {
    std::string_view text;
    std::size_t most;
    std::size_t kept;
  };
  // "a€b": a is one byte, € three (E2 82 AC), b one.
  for (const auto& [text, most, kept] : std::initializer_list<Case>{
           {"a\u20acb", 0, 0},
           {"a\u20acb", 1, 1},
           {"a\u20acb", 2, 1},  // inside the euro sign: it goes whole
           {"a\u20acb", 3, 1},
           {"a\u20acb", 4, 4},
           {"a\u20acb", 5, 5},
           {"a\u20acb", 99, 5},    // a text that fits stays whole
           {"ab\xe2\x82", 99, 2},  // a character cut short at the end goes
           {"\U0001F600", 3, 0},   // four bytes, the longest character
           {"\U0001F600x", 4, 4},
           {"x\x80\x80\x80\x80\x80", 4, 4},  // a run of continuation bytes is no character
           {"\x80\x80", 1, 1},
           {"\xff\xff", 1, 1},  // a byte that starts nothing is one character
       }) {
    EXPECT_EQ(platform::text::utf8_prefix_length(text, most), kept)
        << platform::text::to_utf8_lossy(text) << " at most " << most;
  }
}
