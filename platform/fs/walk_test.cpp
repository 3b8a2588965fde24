// File: platform/fs/walk_test.cpp
#include "platform/fs/walk.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "platform/fs/test_tree.hpp"

namespace platform::fs {
namespace {

using testing::TempDir;
using testing::write_file;

std::vector<std::string> files(const std::string& root) {
  std::vector<std::string> out;
  WalkOptions options{.skip_names = {"target", ".git"}};
  auto r = walk(root, options, [&](const WalkEntry& e) {
    if (e.type == EntryType::File) out.emplace_back(e.path);
    return true;
  });
  EXPECT_TRUE(r.has_value()) << (r ? "" : platform::report(r.error()));
  std::ranges::sort(out);
  return out;
}

using Files = std::vector<std::string>;

TEST(Walk, SkipsNamedEntriesAtAnyDepthButNotTheRoot) {
  TempDir tmp;
  const std::string root = tmp / "target";  // a root named target is still walked
  write_file(root + "/target/out.bit", "x");
  write_file(root + "/sub/target/x", "x");
  write_file(root + "/sub/target2", "x");
  write_file(root + "/.git/config", "x");
  write_file(root + "/a/.git", "gitdir: elsewhere");
  write_file(root + "/.hidden", "x");
  EXPECT_EQ(files(root), (Files{".hidden", "sub/target2"}));
}

// Ignore files with patterns of hundreds of kilobytes, and with one too large to compile, cost the
// walk one compilation each and never fail it; the patterns that compile still apply.
TEST(Walk, LargeIgnorePatternsNeverFailTheWalk) {
  TempDir tmp;
  const std::string r = tmp.path();
  std::string stars;
  for (int i = 0; i < 100'000; ++i) stars += "*a";
  write_file(r + "/.gitignore", stars + "\n" + std::string(3 << 20, 'x') + "\n*.log\n");
  write_file(r + "/.ignore", std::string(200'000, '*') + ".tmp\n");
  Files expected{".gitignore", ".ignore"};
  for (int i = 0; i < 40; ++i) {
    const std::string dir = "d" + std::to_string(i % 4) + "/";
    write_file(r + "/" + dir + "aaaa" + std::to_string(i), "");
    write_file(r + "/" + dir + "x" + std::to_string(i) + ".log", "");
    write_file(r + "/" + dir + "y" + std::to_string(i) + ".tmp", "");
    expected.push_back(dir + "aaaa" + std::to_string(i));
  }
  std::ranges::sort(expected);
  EXPECT_EQ(files(r), expected);
}

TEST(Walk, IgnoreFilesNestAndIgnoreBeatsGitignore) {
  TempDir tmp;
  const std::string r = tmp.path();
  write_file(r + "/.gitignore", "*.log\n/only-top\nbuild/\n");
  write_file(r + "/a/.gitignore", "!keep.log\n");
  write_file(r + "/a/keep.log", "");
  write_file(r + "/a/drop.log", "");
  write_file(r + "/only-top", "");
  write_file(r + "/a/only-top", "");
  write_file(r + "/build/x", "");
  write_file(r + "/a/build", "");  // a file: the directory-only pattern does not match it
  // `.ignore` wins over `.gitignore`, even one in a deeper directory.
  write_file(r + "/.ignore", "a/b/*.txt\n");
  write_file(r + "/a/b/.gitignore", "!*.txt\n");
  write_file(r + "/a/b/t.txt", "");
  // An ignored directory is not entered, whatever deeper files say.
  write_file(r + "/.ignore", "a/b/*.txt\nskipped/\n");
  write_file(r + "/skipped/.gitignore", "!*\n");
  write_file(r + "/skipped/inner", "");
  EXPECT_EQ(files(r), (Files{".gitignore", ".ignore", "a/.gitignore", "a/b/.gitignore", "a/build",
                             "a/keep.log", "a/only-top"}));
}

TEST(Walk, GitignoreReachesIntoANestedRepository) {
  // The nearest ignore file with a matching pattern decides, whether or not a directory on the way
  // holds `.git` (as a directory or as the file a worktree has); ripgrep 13 would list sub/x.log
  // and sub/wt/x.log here.
  TempDir tmp;
  const std::string r = tmp.path();
  write_file(r + "/.gitignore", "*.log\n");
  write_file(r + "/.ignore", "*.tmp\n");
  write_file(r + "/sub/.git/HEAD", "");
  write_file(r + "/sub/x.log", "");
  write_file(r + "/sub/x.tmp", "");
  write_file(r + "/sub/x.txt", "");
  write_file(r + "/sub/wt/.git", "gitdir: elsewhere\n");
  write_file(r + "/sub/wt/x.log", "");
  write_file(r + "/sub/wt/.gitignore", "!x.log\nx.txt\n");
  write_file(r + "/sub/wt/x.txt", "");
  write_file(r + "/sub/wt/y.txt", "");
  write_file(r + "/y.log", "");
  EXPECT_EQ(files(r), (Files{".gitignore", ".ignore", "sub/wt/.gitignore", "sub/wt/x.log",
                             "sub/wt/y.txt", "sub/x.txt"}));
}

TEST(Walk, LinksAreReportedNotFollowed) {
  TempDir tmp;
  const std::string r = tmp / "root";
  write_file(tmp / "outside/secret", "s");
  write_file(r + "/real", "x");
  ASSERT_EQ(::symlink((tmp / "outside").c_str(), (r + "/dirlink").c_str()), 0);
  ASSERT_EQ(::symlink("real", (r + "/filelink").c_str()), 0);
  std::vector<std::pair<std::string, EntryType>> seen;
  auto res = walk(r, {}, [&](const WalkEntry& e) {
    seen.emplace_back(std::string(e.path), e.type);
    return true;
  });
  ASSERT_TRUE(res);
  std::ranges::sort(seen);
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, EntryType>>{{"dirlink", EntryType::Symlink},
                                                                  {"filelink", EntryType::Symlink},
                                                                  {"real", EntryType::File}}));
}

TEST(Walk, IgnoreFileThatIsAFifoIsPassedOver) {
  TempDir tmp;
  const std::string r = tmp.path();
  ASSERT_EQ(::mkfifo((r + "/.gitignore").c_str(), 0644), 0);
  write_file(r + "/a", "");
  std::vector<std::string> out;
  ASSERT_TRUE(walk(r, {}, [&](const WalkEntry& e) {
    out.emplace_back(e.path);
    return true;
  }));
  std::ranges::sort(out);
  EXPECT_EQ(out, (Files{".gitignore", "a"}));
}

TEST(Walk, MissingRootIsAnError) {
  TempDir tmp;
  auto r = walk(tmp / "nope", {}, [](const WalkEntry&) { return true; });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().path(), (tmp / "nope").string());
  EXPECT_EQ(platform::report(r.error()),
            (tmp / "nope").string() + ": No such file or directory (os error 2)");
}

TEST(Walk, RootThatIsNotADirectoryIsAnError) {
  // Tests run as root, so permissions cannot make a directory unlistable; a file standing at the
  // root gives the same failure to list.
  TempDir tmp;
  write_file(tmp / "file", "x");
  auto r = walk(tmp / "file", {}, [](const WalkEntry&) { return true; });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), std::errc::not_a_directory);
}

}  // namespace
}  // namespace platform::fs
