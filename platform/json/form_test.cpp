// Tests of form-urlencoded decoding and lossy UTF-8 conversion.
#include "platform/json/form.hpp"

#include <gtest/gtest.h>

namespace pj = platform::json;

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(FormUrlencoded, Pairs) {
  const std::pair<std::string_view, Pairs> cases[] = {
      {"", {}},
      {"&&&", {}},
      {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
      {"a", {{"a", ""}}},
      {"a=", {{"a", ""}}},
      {"=v", {{"", "v"}}},
      {"a=b=c", {{"a", "b=c"}}},
      {"a=1&a=2", {{"a", "1"}, {"a", "2"}}},
      {"a+b=c+d", {{"a b", "c d"}}},
      {"%61=%2B%2b%20", {{"a", "++ "}}},
      {"x=%zz%4%", {{"x", "%zz%4%"}}},
      {"x=%4G", {{"x", "%4G"}}},
      {"x=%26y%3D1", {{"x", "&y=1"}}},
      {"x=%C3%A9", {{"x", "\xc3\xa9"}}},
      {"x=%FF%C3", {{"x", "\xef\xbf\xbd\xef\xbf\xbd"}}},
      {"x=\xc3\xa9", {{"x", "\xc3\xa9"}}},
      {"x=a#b", {{"x", "a#b"}}},
  };
  for (const auto& [text, pairs] : cases) EXPECT_EQ(pj::parse_form_urlencoded(text), pairs) << text;
}

TEST(Utf8Lossy, ReplacesEachInvalidSequence) {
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
  for (const auto& [in, out] : cases) EXPECT_EQ(pj::utf8_lossy(in), out);
}

}  // namespace
