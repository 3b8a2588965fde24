// File: platform/fs/netrc_test.cpp
// The netrc reader: entries in file order, quoting, comments, macros, and errors that name the
// line without showing any word of the file.
#include "platform/fs/netrc.hpp"

#include <gtest/gtest.h>

namespace platform::fs {
namespace {

// A netrc reading error takes part in the common error shape.
static_assert(platform::ChainedError<NetrcError>);

TEST(Netrc, ReadsEntriesInFileOrder) {
  auto netrc = parse_netrc(R"(# a comment line
machine a.example login alice password "p w\"d" # trailing comment
machine b.example
  login bob
macdef init
cd /x
password inside-macro

machine a.example login second password two account acct
default login anon password anon-pw
)");
  ASSERT_TRUE(netrc) << netrc.error().message();
  ASSERT_EQ(netrc->machines.size(), 3u);
  EXPECT_EQ(netrc->machines[0], (NetrcEntry{"a.example", "alice", "p w\"d", std::nullopt}));
  EXPECT_EQ(netrc->machines[1], (NetrcEntry{"b.example", "bob", std::nullopt, std::nullopt}));
  EXPECT_EQ(netrc->machines[2], (NetrcEntry{"a.example", "second", "two", "acct"}));
  ASSERT_TRUE(netrc->default_entry);
  EXPECT_EQ(netrc->default_entry->password, "anon-pw");
  EXPECT_TRUE(parse_netrc("")->machines.empty());
}

TEST(Netrc, ErrorsNameTheLineAndNeverAWord) {
  const std::pair<const char*, const char*> cases[] = {
      {"login secret-login", "line 1: \"login\" comes before any machine entry"},
      {"machine h\nlogin u\npassword", "line 3: \"password\" is not followed by a value"},
      {"machine h password my secret", "line 1: a word that is not a netrc keyword"},
      {"machine h\n\npassword \"unclosed secret", "line 3: a quoted word is not closed"},
  };
  for (const auto& [text, message] : cases) {
    auto netrc = parse_netrc(text);
    ASSERT_FALSE(netrc) << text;
    EXPECT_EQ(netrc.error().message(), message);
    EXPECT_EQ(netrc.error().debug_string().find("secret"), std::string::npos);
  }
  EXPECT_EQ(parse_netrc("password x").error().debug_string(),
            "NetrcError { line: 1, problem: \"\\\"password\\\" comes before any machine entry\" }");
}

}  // namespace
}  // namespace platform::fs
