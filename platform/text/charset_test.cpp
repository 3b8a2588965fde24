// File: platform/text/charset_test.cpp
#include "platform/text/charset.hpp"

#include <gtest/gtest.h>

namespace {

using platform::text::charset_of;
using platform::text::decode_charset;

// Pins down how the charset name is cut from a Content-Type value and which source decides the
// decoding: the signature, then the name, then UTF-8. The decoding cases form a table whose names
// are printed on failure.
TEST(Charset, TheParameterIsFoundInAnyCaseAndQuoting) {
  EXPECT_EQ(charset_of("text/plain; charset=ISO-8859-1"), "ISO-8859-1");
  EXPECT_EQ(charset_of("text/plain;Charset=\"utf-16le\"; x=y"), "utf-16le");
  EXPECT_EQ(charset_of("application/json"), "");
}

TEST(Charset, BytesAreDecodedByBomThenNameThenUtf8) {
  struct Case {
    const char* name;
    // An owning string with its own length, so the UTF-16 case can hold zero bytes; it passes the
    // length 6 because a plain literal would end at the first zero.
    std::string bytes;
    std::string charset;
    std::string expected;
  };
  const Case cases[] = {
      {"latin-1", "caf\xE9", "ISO-8859-1", "caf\xC3\xA9"},
      {"unknown name falls back to utf-8", "caf\xC3\xA9", "no-such-charset", "caf\xC3\xA9"},
      {"no name", "caf\xC3\xA9", "", "caf\xC3\xA9"},
      {"malformed utf-8",
       "a\xFF"
       "b",
       "",
       "a\xEF\xBF\xBD"
       "b"},
      {"malformed in a named charset",
       "a\xFF"
       "b",
       "utf-8",
       "a\xEF\xBF\xBD"
       "b"},
      {"bom wins over the name",
       std::string("\xFF\xFE"
                   "h\0i\0",
                   6),
       "ISO-8859-1", "hi"},
      {"utf-8 bom is dropped", "\xEF\xBB\xBFok", "", "ok"},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_charset(c.bytes, c.charset), c.expected) << c.name;
}

}  // namespace
