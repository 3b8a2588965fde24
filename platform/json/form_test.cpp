// Tests of form-urlencoded decoding.
#include "platform/json/form.hpp"

#include <gtest/gtest.h>

namespace pj = platform::json;

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Compares the whole ordered list, so repeated names must stay separate. Splitting comes before
// percent-decoding: "x=%26y%3D1" stays one pair with the value "&y=1". Malformed escapes such as
// "%4G" pass through unchanged.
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
  // EXPECT_EQ lets later cases run after a mismatch, and the streamed text identifies the failing
  // input.
  for (const auto& [text, pairs] : cases) EXPECT_EQ(pj::parse_form_urlencoded(text), pairs) << text;
}

}  // namespace
