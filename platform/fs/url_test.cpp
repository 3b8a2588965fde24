// File: platform/fs/url_test.cpp
// Hosts of URLs and URLs without their user information.
#include "platform/fs/url.hpp"

#include <gtest/gtest.h>

namespace platform::fs {
namespace {

TEST(Url, Host) {
  EXPECT_EQ(url_host("https://user:pw@Git.Example.com:8443/org/repo.git"), "git.example.com");
  EXPECT_EQ(url_host("https://localhost/x"), "localhost");
  // The colons inside the brackets must not be taken for the start of the port.
  EXPECT_EQ(url_host("https://[::1]:8080/x"), "[::1]");
  EXPECT_EQ(url_host("https://exa mple.com/x").error(), "invalid host name");
  EXPECT_EQ(url_host("https://h:80x/").error(), "invalid port");
  EXPECT_EQ(url_host("https://[::1/").error(), "unclosed IPv6 address");
  EXPECT_EQ(url_host("not a url").error(), "not an absolute URL");
  // Comparing with a string holds only for a successful result, so this also shows that an empty
  // host is no error.
  EXPECT_EQ(url_host("https:///path"), "");
}

TEST(Url, WithoutUserInformation) {
  // The '@' in the path lies outside the authority and must survive.
  EXPECT_EQ(url_without_userinfo("https://u:p@h/x@y"), "https://h/x@y");
  EXPECT_EQ(url_without_userinfo("https://u:p@w@h:1/x"), "https://h:1/x");
  EXPECT_EQ(url_without_userinfo("https://h/x"), "https://h/x");
  // Without "://" there is no authority, so the "git@" stays.
  EXPECT_EQ(url_without_userinfo("git@h:org/r"), "git@h:org/r");
  EXPECT_EQ(url_without_userinfo("ssh://git@h/r"), "ssh://h/r");
}

}  // namespace
}  // namespace platform::fs
