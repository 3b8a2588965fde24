// File: trov-agent/identity_test.cpp
#include "trov-agent/identity.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/testing/temp_dir.hpp"

namespace trov_agent {
namespace {

using platform::testing::TempDir;

// Builds both sources by hand, so the tests that use it depend on neither the machine's real host
// name nor its /etc/hostname. A `hostname` of nullopt plays the system call that fails, and `file`
// is the path read in its place.
HostnameSources sources(std::optional<std::string> hostname, std::filesystem::path file) {
  // The lambda keeps its own copy of the name, because the returned object outlives this
  // function's parameters.
  return HostnameSources{.hostname = [hostname] { return hostname; },
                         .etc_hostname = std::move(file)};
}

TEST(Identity, NameRules) {
  struct Case {
    std::string name;
    std::optional<Identity> expected;
  };
  const Case cases[] = {
      {"vivado-team-a", Identity{"vivado", "team-a"}},
      {"artifact-prod", Identity{"artifact", "prod"}},
      {"talvex-prod", Identity{"talvex", "prod"}},
      {"vivado-a.b-c", Identity{"vivado", "a.b-c"}},
      {"  artifact-prod\n", Identity{"artifact", "prod"}},
      {"\xE3\x80\x80vivado-x\xC2\xA0",
       Identity{"vivado", "x"}},  // ideographic space, no-break space
      {"Vivado-x", std::nullopt},
      {"vivado-", std::nullopt},
      {"vivado", std::nullopt},
      {"localhost", std::nullopt},
      {"-prod", std::nullopt},
      {"builder-prod", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    // The name is printed on a mismatch, since the loop gives every row the same source line.
    EXPECT_EQ(identity_from_name(c.name), c.expected) << c.name;
  }
}

TEST(Identity, FileIsReadOnlyWhenTheHostNameIsUnusable) {
  TempDir tmp;
  // The file names another identity than the matching host name below, so each result shows which
  // source it came from.
  const auto file = tmp.write("hostname", "artifact-prod\n");
  // A usable host name that does not match gives nothing; the file is not consulted.
  EXPECT_EQ(identity_from_hostname(sources("localhost", file)), std::nullopt);
  EXPECT_EQ(identity_from_hostname(sources("vivado-team-a", file)), (Identity{"vivado", "team-a"}));
  // Blank, not UTF-8, or unreadable: the file decides.
  EXPECT_EQ(identity_from_hostname(sources("", file)), (Identity{"artifact", "prod"}));
  // White space alone is not empty, yet it counts as blank and falls through to the file.
  EXPECT_EQ(identity_from_hostname(sources(" \t", file)), (Identity{"artifact", "prod"}));
  // The byte 0xFF never occurs in UTF-8. The readable "vivado-" before it does not help: the name
  // is dropped whole.
  EXPECT_EQ(identity_from_hostname(sources("vivado-\xFF", file)), (Identity{"artifact", "prod"}));
  EXPECT_EQ(identity_from_hostname(sources(std::nullopt, file)), (Identity{"artifact", "prod"}));
}

TEST(Identity, UnreadableOrNonUtf8FileGivesNothing) {
  // A missing file gives nothing rather than an exception.
  EXPECT_EQ(identity_from_hostname(sources("", "/nonexistent/hostname")), std::nullopt);
  TempDir tmp;
  // The file must be UTF-8 as well, and there is no further source to fall back on.
  const auto bad = tmp.write("bad", "vivado-\xFF\n");
  EXPECT_EQ(identity_from_hostname(sources("", bad)), std::nullopt);
  const auto unmatched = tmp.write("unmatched", "localhost\n");
  EXPECT_EQ(identity_from_hostname(sources("", unmatched)), std::nullopt);
}

TEST(NetrcPath, OptionThenHomeThenNothing) {
  ServerArgs args;
  EXPECT_EQ(netrc_path(args, "/home/u"), std::filesystem::path("/home/u/.netrc"));
  // An empty HOME is still set and valid UTF-8, so it is used: "" joined with ".netrc" is the
  // relative path ".netrc".
  EXPECT_EQ(netrc_path(args, ""), std::filesystem::path(".netrc"));
  EXPECT_EQ(netrc_path(args, nullptr), std::nullopt);
  EXPECT_EQ(netrc_path(args, "/home/\xFF"), std::nullopt);
  args.netrc = "/etc/trov/netrc";
  // The option needs no HOME at all, and on the next line it wins over a usable one.
  EXPECT_EQ(netrc_path(args, nullptr), std::filesystem::path("/etc/trov/netrc"));
  EXPECT_EQ(netrc_path(args, "/home/u"), std::filesystem::path("/etc/trov/netrc"));
}

}  // namespace
}  // namespace trov_agent
