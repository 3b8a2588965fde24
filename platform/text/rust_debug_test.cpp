/*
 * Checks debug quoting against literal results for short and hex escapes, printable non-ASCII
 * text, combining marks and ill-formed bytes, and then the joining of lists.
 */
#include "platform/text/rust_debug.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace platform::text {
namespace {

TEST(DebugQuote, EscapesLikeRustDebug) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {"xc7a35t", R"("xc7a35t")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"it's", R"("it's")"},
      {"l1\nl2\r\t", R"("l1\nl2\r\t")"},
      {std::string_view("\0x", 2), R"("\0x")"},
      {"\x1b[0m\x7f", R"("\u{1b}[0m\u{7f}")"},
      {"\x01\x10\x1f", R"("\u{1}\u{10}\u{1f}")"},
      {"\xc2\x85", R"("\u{85}")"},
      {"caf\u00e9 \u00fc", "\"caf\u00e9 \u00fc\""},
      {"a\u00a0b\u200bc", R"("a\u{a0}b\u{200b}c")"},
      {"e\u0301", R"("e\u{301}")"},
      {"\xff", "\"\uFFFD\""},
      {"", R"("")"},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_quote(c.in), c.out) << c.in;
}

TEST(DebugQuote, Lists) {
  EXPECT_EQ(debug_list(std::vector<std::string>{}), "[]");
  EXPECT_EQ(debug_list(std::vector<std::string>{"a"}), R"(["a"])");
  EXPECT_EQ(debug_list(std::vector<std::string>{"x\"y", "b"}), R"(["x\"y", "b"])");
}

}  // namespace
}  // namespace platform::text
