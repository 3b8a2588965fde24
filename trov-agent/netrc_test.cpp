// File: trov-agent/netrc_test.cpp
#include "trov-agent/netrc.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "platform/fs/test_tree.hpp"
#include "platform/testing/ci.hpp"

namespace trov_agent::netrc {
namespace {

using platform::fs::testing::mode_of;
using platform::fs::testing::read_file;
using platform::fs::testing::TempDir;
using platform::fs::testing::write_file;
using trov_api_types_versions::v1::Credentials;

/// Sets the umask for one test and restores it afterwards.
class Umask {
 public:
  // umask returns the mask it replaces, so one call both sets the new mask and yields the value to
  // restore.
  explicit Umask(mode_t mask) : old_(::umask(mask)) {}
  // The mask belongs to the whole process. Restoring it here also covers a test that a failed
  // ASSERT ends early.
  ~Umask() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(Netrc, WritesBothHostsWithModeSixHundredUnderAnOpenUmask) {
  TempDir tmp;
  // With a mask of 0 the system strips no permission bits, so the 0600 below has to come from the
  // writer itself. The object needs a name: an unnamed temporary would restore the mask at the end
  // of this line.
  Umask open(0);
  const std::string path = tmp / "home/u/.netrc";  // directories on the way are created
  ASSERT_TRUE(write(path, Credentials{"octo", "ghp_secret"}).has_value());
  EXPECT_EQ(read_file(path),
            "machine github.com\n  login octo\n  password ghp_secret\n"
            "machine api.github.com\n  login octo\n  password ghp_secret\n");
  EXPECT_EQ(mode_of(path), 0600);
  // Nothing else is left in the directory: the temporary name is gone.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp / "home/u"), {}), 1);
}

TEST(Netrc, ReplacesTheOldFileWholeAndIsRepeatable) {
  TempDir tmp;
  const std::string path = tmp / ".netrc";
  write_file(path, "machine example.org\n  login someone-else-with-a-long-name\n  password x\n",
             0644);
  // The old file's longer lines leave nothing behind: the file is replaced, not overwritten.
  ASSERT_TRUE(write(path, Credentials{"u", "t"}).has_value());
  const std::string first = read_file(path);
  EXPECT_EQ(first,
            "machine github.com\n  login u\n  password t\n"
            "machine api.github.com\n  login u\n  password t\n");
  // The mode is that of the new file; the 0644 of the one it replaced is not carried over.
  EXPECT_EQ(mode_of(path), 0600);
  // This second call replaces a file the writer made itself, and the contents depend on the
  // credentials alone.
  ASSERT_TRUE(write(path, Credentials{"u", "t"}).has_value());
  EXPECT_EQ(read_file(path), first);
}

TEST(Netrc, ReplacesALinkWithoutTouchingWhatItPointsTo) {
  TempDir tmp;
  write_file(tmp / "victim", "keep me", 0644);
  std::filesystem::create_symlink(tmp / "victim", tmp / ".netrc");
  // Renaming over a link replaces the directory entry, not the file behind it, so the target keeps
  // both its text and its mode.
  ASSERT_TRUE(write(tmp / ".netrc", Credentials{"u", "t"}).has_value());
  EXPECT_FALSE(std::filesystem::is_symlink(tmp / ".netrc"));
  EXPECT_EQ(read_file(tmp / "victim"), "keep me");
  EXPECT_EQ(mode_of(tmp / "victim"), 0644);
}

TEST(Netrc, ADirectoryAtThePathIsAWriteErrorAndStays) {
  TempDir tmp;
  // The directory is not empty, so finding "inside" afterwards shows that nothing in it was
  // cleared to make room.
  std::filesystem::create_directories(tmp / ".netrc/inside");
  auto written = write(tmp / ".netrc", Credentials{"u", "t"});
  ASSERT_FALSE(written.has_value());
  // The parent directory exists and opens, so the failure comes only when the finished file is put
  // in place, which is reported as Write with the full path.
  EXPECT_EQ(written.error().kind, NetrcError::Kind::Write);
  EXPECT_EQ(written.error().message(), "writing " + (tmp / ".netrc").string());
  EXPECT_TRUE(std::filesystem::is_directory(tmp / ".netrc/inside"));
}

TEST(Netrc, AFileWhereADirectoryIsNeededIsACreateDirError) {
  TempDir tmp;
  // A regular file named "home" makes it impossible to create "home/u" beneath it.
  write_file(tmp / "home", "a file", 0644);
  auto written = write(tmp / "home/u/.netrc", Credentials{"u", "t"});
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().kind, NetrcError::Kind::CreateDir);
  // The error carries the directory that could not be made, not the path passed to write.
  EXPECT_EQ(written.error().message(), "creating " + (tmp / "home/u").string());
}

TEST(Netrc, RefusesValuesThatWouldSplitOrAddEntriesAndWritesNothing) {
  struct Row {
    Credentials credentials;
    std::string member;
  };
  // The checks work on decoded code points: U+0085 is stored as C2 85 and decodes to 0x85, inside
  // the refused range 0x7F to 0x9F. The row with a zero byte passes the length 9, as the string
  // would otherwise end after "tok9".
  const Row rows[] = {
      {{"a b", "t"}, "user"},
      {{"u", "t\nmachine evil.example login x password y"}, "token"},
      {{"u\r", "t"}, "user"},
      {{"u", "\ttok9"}, "token"},
      {{"u", "tok9\x7f"}, "token"},
      {{"u", std::string("tok9\0tok9", 9)}, "token"},
      {{"u\u00a0v", "t"}, "user"},     // no-break space
      {{"u", "tok9\u0085"}, "token"},  // next line, a C1 control
      {{"u", "tok9\u2028"}, "token"},  // line separator
  };
  for (const Row& row : rows) {
    TempDir tmp;
    // A file already in place shows that the refusal comes before any disk work: it must still
    // read "old" at the end of the row.
    write_file(tmp / ".netrc", "old", 0600);
    auto written = write(tmp / ".netrc", row.credentials);
    ASSERT_FALSE(written.has_value()) << row.member;
    EXPECT_EQ(written.error().kind, NetrcError::Kind::Unsafe);
    EXPECT_EQ(written.error().message(), "the credentials' " + row.member +
                                             " holds white space or a control character, which a "
                                             ".netrc cannot carry");
    // The refused value itself never appears in the error.
    if (row.member == "token") {
      // The full report is searched for the whole token. A token as short as "t" would be found in
      // the message's own words, so the refused tokens here are longer.
      EXPECT_EQ(platform::report(written.error()).find(row.credentials.token), std::string::npos);
    }
    EXPECT_EQ(read_file(tmp / ".netrc"), "old");
  }
  // Printable text beyond ASCII is fine.
  TempDir tmp;
  // "ë" decodes to U+00EB, above the control range and not white space, so the value stays one
  // token.
  EXPECT_TRUE(write(tmp / ".netrc", Credentials{"zoë", "ä-β_7"}).has_value());
}

TEST(Netrc, RefusesValuesThatANetrcReaderWouldMisreadAndWritesNothing) {
  using Refusal = NetrcError::Refusal;
  struct Row {
    Credentials credentials;
    std::string member;
    Refusal refusal;
    std::string message;
  };
  // The limit itself is allowed, so 4097 bytes is the shortest length refused. Plain letters break
  // no other rule.
  const std::string huge(max_value_bytes + 1, 'x');
  const Row rows[] = {
      {{"", "t"},
       "user",
       Refusal::Empty,
       "the credentials' user is empty, which a .netrc cannot carry"},
      {{"u", ""},
       "token",
       Refusal::Empty,
       "the credentials' token is empty, which a .netrc cannot carry"},
      {{"u", "\"ghp_open"},
       "token",
       Refusal::QuoteOrHash,
       "the credentials' token begins with '\"' or '#', which a .netrc reader takes for a quote "
       "or a comment"},
      {{"#u", "t"},
       "user",
       Refusal::QuoteOrHash,
       "the credentials' user begins with '\"' or '#', which a .netrc reader takes for a quote "
       "or a comment"},
      {{"machine", "t"},
       "user",
       Refusal::Keyword,
       "the credentials' user is a .netrc keyword, which a .netrc reader takes for the next field"},
      {{"u", "macdef"},
       "token",
       Refusal::Keyword,
       "the credentials' token is a .netrc keyword, which a .netrc reader takes for the next "
       "field"},
      {{"u", "default"},
       "token",
       Refusal::Keyword,
       "the credentials' token is a .netrc keyword, which a .netrc reader takes for the next "
       "field"},
      {{huge, "t"}, "user", Refusal::TooLong, "the credentials' user is longer than 4096 bytes"},
      {{"u", huge}, "token", Refusal::TooLong, "the credentials' token is longer than 4096 bytes"},
  };
  for (const Row& row : rows) {
    TempDir tmp;
    write_file(tmp / ".netrc", "old", 0600);
    auto written = write(tmp / ".netrc", row.credentials);
    ASSERT_FALSE(written.has_value()) << row.message;
    EXPECT_EQ(written.error().kind, NetrcError::Kind::Unsafe);
    // The reason is checked apart from the message, since callers can read the field directly.
    EXPECT_EQ(written.error().refusal, row.refusal) << row.message;
    EXPECT_EQ(written.error().message(), row.message);
    // A refused value involves no operating-system error, so there is no cause to report.
    EXPECT_EQ(written.error().cause(), nullptr);
    EXPECT_EQ(read_file(tmp / ".netrc"), "old");
  }
  // Words that merely contain a keyword, a quote or a hash, and a value of exactly the limit, fit.
  TempDir tmp;
  const std::string longest(max_value_bytes, 'y');
  // Each value sits just outside a rule: keywords are compared as whole words and by exact case,
  // so "machinery" and "Login" pass, and a quote or hash counts only as the first character. The
  // 4096-byte token is exactly at the limit.
  for (const Credentials& fine : {Credentials{"machinery", "pass#word"},
                                  Credentials{"u\"", longest}, Credentials{"Login", "t"}}) {
    EXPECT_TRUE(write(tmp / ".netrc", fine).has_value()) << fine.user;
  }
}

TEST(Netrc, TheFileTakesTheDirectorysOwnerAndGroup) {
  // Only a privileged process may give the directory to another user, and the writer needs the
  // same right to hand over its file.
  if (::geteuid() != 0) TROV_SKIP_UNLESS_CI("changing owners needs root");
  TempDir tmp;
  std::filesystem::create_directories(tmp / "home");
  // The two ids differ from each other and from root's, so a swapped owner and group, or an
  // ownership change left out, would show in the checks below.
  ASSERT_EQ(::chown((tmp / "home").c_str(), 4321, 8765), 0);
  write_file(tmp / "home/.netrc", "old", 0644);  // owned by root, other mode
  ASSERT_TRUE(write(tmp / "home/.netrc", Credentials{"u", "t"}).has_value());
  struct stat st{};
  // lstat reports on the entry at the path itself and would not follow a link.
  ASSERT_EQ(::lstat((tmp / "home/.netrc").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4321u);
  EXPECT_EQ(st.st_gid, 8765u);
  // The mask drops the file type bits and keeps the permission and special bits, so the mode is
  // compared exactly, after the change of owner.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(Netrc, ABareFileNameIsWrittenInTheWorkingDirectory) {
  TempDir tmp;
  const auto old = std::filesystem::current_path();
  std::filesystem::current_path(tmp.path());
  // The path has no parent part, so the writer opens "." and creates no directories.
  auto written = write(".netrc", Credentials{"u", "t"});
  // The working directory is shared by the whole process, so it is put back before the ASSERT,
  // which could otherwise leave the test early and strand later ones in the temporary directory.
  std::filesystem::current_path(old);
  ASSERT_TRUE(written.has_value()) << platform::report(written.error());
  EXPECT_EQ(mode_of(tmp / ".netrc"), 0600);
}

}  // namespace
}  // namespace trov_agent::netrc
