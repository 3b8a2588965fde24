// File: platform/fs/glob_test.cpp
// Glob patterns on whole texts, their compile errors, and their expansion over real trees with
// links, loops and unreadable directories.
#include "platform/fs/glob.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include "platform/fs/test_tree.hpp"

namespace platform::fs {
namespace {

// The glob's errors take part in the common error shape.
static_assert(platform::ChainedError<GlobPatternError>);
static_assert(platform::ChainedError<GlobEntryError>);

using testing::TempDir;
using testing::write_file;

TEST(GlobPattern, MatchesWholeTexts) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  const Case cases[] = {
      {"*.md", "docs/guide/a.md", true},  // `*` crosses separators
      {"*.md", "a.md.bak", false},
      {"docs", "docs", true},
      {"docs", "docs/a", false},
      {"?", "\u00e9", true},  // one character, not one byte
      {"?", "ab", false},
      {"**/sim/**", "a/b/sim/x.vhd", true},
      {"**/sim/**", "sim/x.vhd", true},
      {"**/sim/**", "a/simx/y", false},
      {"a/**/b", "a/b", true},
      {"a/**/b", "a/x/y/b", true},
      {"a/**", "a/", true},
      {"a/**", "a", false},
      {"*", ".hidden", true},  // a leading dot needs no literal match
      {"[ab]x", "bx", true},
      {"[!ab]x", "bx", false},
      {"[!ab]x", "cx", true},
      {"[a-c]", "b", true},
      {"[a-c]", "d", false},
      {"[]]", "]", true},
      {"[*]", "*", true},
      {"[*]", "x", false},
      {"X", "x", false},  // case-sensitive
      {"*a*a*a*a*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
  };
  for (const auto& c : cases) {
    auto pattern = GlobPattern::compile(c.pattern);
    // Must stop the test on failure, because the next line dereferences the expected value and
    // that is undefined when it holds an error.
    ASSERT_TRUE(pattern) << c.pattern;
    EXPECT_EQ(pattern->matches(c.text), c.match) << c.pattern << " ~ " << c.text;
  }
}

TEST(GlobPattern, RefusesMalformedPatterns) {
  // Positions count from 0 and point at different things. `a**` is blamed on the character before
  // the stars (0), `**b` on the one after them (2), and `***` on the third star (2). A class is
  // blamed on its opening bracket. `x[!]` is unclosed because the `]` right after `[!` counts as a
  // member, which leaves nothing to end the class.
  const std::pair<const char*, const char*> cases[] = {
      {"a**",
       "Pattern syntax error near position 0: recursive wildcards must form a single path "
       "component"},
      {"**b",
       "Pattern syntax error near position 2: recursive wildcards must form a single path "
       "component"},
      {"***",
       "Pattern syntax error near position 2: wildcards are either regular `*` or "
       "recursive `**`"},
      {"[ab", "Pattern syntax error near position 0: invalid range pattern"},
      {"x[!]", "Pattern syntax error near position 1: invalid range pattern"},
  };
  for (const auto& [pattern, message] : cases) {
    auto compiled = GlobPattern::compile(pattern);
    ASSERT_FALSE(compiled) << pattern;
    EXPECT_EQ(compiled.error().message(), message);
  }
  EXPECT_TRUE(GlobPattern::compile("**")->is_recursive());
  EXPECT_TRUE(GlobPattern::compile("plain.vhd")->is_literal());
  EXPECT_FALSE(GlobPattern::compile("*.vhd")->is_literal());
}

// Collects the matches of one expansion as sorted text, dropping the regular-file flag. A pattern
// that does not compile marks the test as failed and gives an empty list, so malformed patterns
// have to call expand_glob directly. Listing errors are dropped unless `errors` is given.
std::vector<std::string> expand(const std::string& pattern, GlobExpandOptions options = {},
                                std::vector<GlobEntryError>* errors = nullptr) {
  std::vector<std::string> out;
  auto ok = expand_glob(
      pattern, options, [&](std::string p, bool) { out.push_back(std::move(p)); },
      [&](const GlobEntryError& e) {
        if (errors != nullptr) errors->push_back(e);
      });
  EXPECT_TRUE(ok) << pattern;
  // Sorting makes the expected lists independent of the order of the walk. Duplicates stay in, so
  // a path reported twice still breaks a comparison.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(GlobExpand, MatchesComponentByComponent) {
  TempDir dir;
  for (const char* f : {"rtl/a.vhd", "rtl/b.vhdl", "rtl/core/c.vhd", "rtl/core/deep/d.vhd",
                        "rtl/.hidden.vhd", "rtl/E.VHD", "other/x.vhd"})
    write_file(dir / f, "");
  const std::string r = dir.path();
  // The component has to match to its end, so b.vhdl is left out, and E.VHD fails on case. The
  // hidden file comes first because '.' sorts before 'a'.
  EXPECT_EQ(expand(r + "/rtl/*.vhd"),
            (std::vector<std::string>{r + "/rtl/.hidden.vhd", r + "/rtl/a.vhd"}));
  EXPECT_EQ(expand(r + "/rtl/**/*.vhd"),
            (std::vector<std::string>{r + "/rtl/.hidden.vhd", r + "/rtl/a.vhd",
                                      r + "/rtl/core/c.vhd", r + "/rtl/core/deep/d.vhd"}));
  // `*` stays inside one component when expanding.
  EXPECT_EQ(expand(r + "/*.vhd"), std::vector<std::string>{});
  EXPECT_EQ(expand(r + "/rtl/core/c.vhd"), std::vector<std::string>{r + "/rtl/core/c.vhd"});
  EXPECT_EQ(expand(r + "/rtl/missing.vhd"), std::vector<std::string>{});
  // The slash at the end of the pattern is not carried into the results, which end in the
  // directory name.
  EXPECT_EQ(expand(r + "/*/"), (std::vector<std::string>{r + "/other", r + "/rtl"}));
  // A final `**` yields directories, starting with rtl itself for zero components. Files such as
  // rtl/a.vhd are not reported.
  EXPECT_EQ(expand(r + "/rtl/**"),
            (std::vector<std::string>{r + "/rtl", r + "/rtl/core", r + "/rtl/core/deep"}));
  EXPECT_FALSE(expand_glob(r + "/a**", {}, [](std::string, bool) {}, [](const GlobEntryError&) {}));
  // Each match says whether it is a regular file once links are followed.
  ASSERT_EQ(::symlink("a.vhd", (dir / "rtl/link.vhd").c_str()), 0);
  // Both links match `*.vhd`, so they are made after the list checks above, which they would
  // change. Their targets are relative to the directory holding the link: "core" means rtl/core.
  ASSERT_EQ(::symlink("core", (dir / "rtl/dir.vhd").c_str()), 0);
  std::map<std::string, bool> regular;
  ASSERT_TRUE(expand_glob(
      r + "/rtl/*.vhd", {}, [&](std::string p, bool f) { regular[p] = f; },
      [](const GlobEntryError&) {}));
  // dir.vhd is reported because its name matches, but with false, since the link leads to a
  // directory.
  EXPECT_EQ(regular, (std::map<std::string, bool>{{r + "/rtl/.hidden.vhd", true},
                                                  {r + "/rtl/a.vhd", true},
                                                  {r + "/rtl/dir.vhd", false},
                                                  {r + "/rtl/link.vhd", true}}));
}

TEST(GlobExpand, RelativePatternsStartAtTheWorkingDirectory) {
  TempDir dir;
  write_file(dir / "sub/x.vhd", "");
  const auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  EXPECT_EQ(expand("sub/*.vhd"), std::vector<std::string>{"sub/x.vhd"});
  EXPECT_EQ(expand("**/x.vhd"), std::vector<std::string>{"sub/x.vhd"});
  // The working directory belongs to the whole process, so it is put back for the tests that run
  // after this one.
  std::filesystem::current_path(old);
}

// The tree holds three links: a/up leads back to tree, out leaves it, and inside leads to tree/a.
// The checks look for single paths instead of comparing the whole list, so they do not fix how
// many longer names the loop may add for the same file.
TEST(GlobExpand, FollowsLinksAndEndsLoops) {
  TempDir dir;
  TempDir outside;
  write_file(dir / "tree/a/x.vhd", "");
  write_file(outside / "y.vhd", "");
  ASSERT_EQ(::symlink("..", (dir / "tree/a/up").c_str()), 0);  // a loop
  ASSERT_EQ(::symlink(outside.path().c_str(), (dir / "tree/out").c_str()), 0);
  ASSERT_EQ(::symlink("a", (dir / "tree/inside").c_str()), 0);
  const std::string t = dir / "tree";
  // Without confinement every link is followed; the loop is entered once and ends there.
  const auto all = expand(t + "/**/*.vhd");
  EXPECT_NE(std::find(all.begin(), all.end(), t + "/out/y.vhd"), all.end());
  EXPECT_NE(std::find(all.begin(), all.end(), t + "/inside/x.vhd"), all.end());
  EXPECT_NE(std::find(all.begin(), all.end(), t + "/a/x.vhd"), all.end());
  // Confined to the tree, the link that leads outside is passed over.
  const auto confined = expand(t + "/**/*.vhd", {.confine_to = t});
  EXPECT_EQ(std::find(confined.begin(), confined.end(), t + "/out/y.vhd"), confined.end());
  EXPECT_NE(std::find(confined.begin(), confined.end(), t + "/inside/x.vhd"), confined.end());
  // Confinement also covers components named outright: out is a literal here, and the file behind
  // it exists, yet nothing is reported.
  EXPECT_EQ(expand(t + "/out/y.vhd", {.confine_to = t}), std::vector<std::string>{});
  EXPECT_EQ(expand(t + "/out/*.vhd", {.confine_to = t}), std::vector<std::string>{});
}

// The regular files that `patterns`, expanded one by one, match and `keep` accepts.
std::set<std::string> expanded_files(const std::vector<std::string>& patterns,
                                     const GlobFileSearch::Keep& keep) {
  // A set drops order and repeats, so the result can be compared with a search that shares walks
  // and visits files in another order.
  std::set<std::string> out;
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    auto ok = expand_glob(
        patterns[i], {},
        [&](std::string p, bool regular) {
          // `keep` is asked about regular files alone and under the pattern's index, as in
          // GlobFileSearch. It must run before the move, which gives the text away.
          if (regular && keep(i, p)) out.insert(std::move(p));
        },
        [](const GlobEntryError&) {});
    EXPECT_TRUE(ok) << patterns[i];
  }
  return out;
}

// Splits at '/' so that vectors compare in path order. "a/x.vhd" becomes {"a", "x.vhd"} and
// precedes {"a-b.vhd"}, because "a" is a prefix of "a-b.vhd"; as plain text '-' sorts before '/'
// and the order would be reversed. An absolute path starts with an empty component.
std::vector<std::string> components(const std::string& path) {
  std::vector<std::string> out;
  std::stringstream parts(path);
  for (std::string part; std::getline(parts, part, '/');) out.push_back(part);
  return out;
}

// A tree with names that sort differently as paths and as texts, hidden and non-UTF-8 names, links
// to files and directories, a dangling link and a loop.
class GlobFileSearchTree : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* f : {"rtl/a.vhd", "rtl/b.vhdl", "rtl/.hidden.vhd", "rtl/core/c.vhd",
                          "rtl/core/deep/d.vhd", "rtl/E.VHD", "a-b.vhd", "a.vhd", "a/x.vhd",
                          "a/b/c.vhd", "x.vhd", "sim/x.vhd", "odd\xff.vhd", "odd\xff/y.vhd"})
      write_file(dir_ / f, "");
    ASSERT_EQ(::symlink("../a.vhd", (dir_ / "rtl/link.vhd").c_str()), 0);
    ASSERT_EQ(::symlink("core", (dir_ / "rtl/dir.vhd").c_str()), 0);
    // From rtl/core/deep this resolves to rtl, an ancestor of the link, which closes the loop.
    ASSERT_EQ(::symlink("../..", (dir_ / "rtl/core/deep/up").c_str()), 0);
    ASSERT_EQ(::symlink("nowhere", (dir_ / "rtl/dangling.vhd").c_str()), 0);
  }

  // Builds patterns and expected paths from the same root as plain text. Results carry the
  // pattern's leading directories, so the two can be compared byte for byte.
  std::string t(std::string_view rel) const {
    return dir_.path().string() + "/" + std::string(rel);
  }

  TempDir dir_;
};

TEST_F(GlobFileSearchTree, AgreesWithExpandingEachPattern) {
  const GlobFileSearch::Keep all = [](std::size_t, std::string_view) { return true; };
  struct Case {
    std::vector<std::string> patterns;
    GlobFileSearch::Keep keep;
    bool in_path_order;
  };
  const Case cases[] = {
      {{t("**/*.vhd"), t("**/*.vhdl")}, all, true},
      // Each pattern's own matches are offered to `keep` under its number.
      {{t("**/*.vhd"), t("**/*.vhdl")},
       [](std::size_t i, std::string_view p) { return i == 1 || p.find("core") == p.npos; },
       true},
      {{t("**/x.vhd"), t("**/odd\xff.vhd")}, all, true},  // literal last components
      {{t("rtl/*.vhd"), t("**/*.vhd"), t("rtl/**/*.vhdl")}, all, false},
      {{t("a*/**/*.vhd")}, all, false},  // a wildcard before the `**`: expanded on its own
      {{t("missing/**/*.vhd")}, all, true},
      {{t("rtl/**/")}, all, false},
  };
  for (const auto& c : cases) {
    GlobFileSearch search;
    // Patterns go in by list order, so the numbers given to `keep` equal the indices used by
    // expanded_files.
    for (const auto& p : c.patterns) ASSERT_TRUE(search.add(p)) << p;
    const auto found = search.run(c.keep);
    std::set<std::string> got;
    for (const auto& p : found.paths) got.insert(p.native());
    EXPECT_EQ(got, expanded_files(c.patterns, c.keep)) << c.patterns[0];
    EXPECT_EQ(found.in_path_order, c.in_path_order) << c.patterns[0];
    if (!found.in_path_order) continue;
    // Strictly less also rules out repeats, which the set above would have hidden. Starting at 1
    // lets empty and one-element lists pass without a comparison.
    for (std::size_t i = 1; i < found.paths.size(); ++i)
      EXPECT_LT(components(found.paths[i - 1]), components(found.paths[i])) << found.paths[i];
  }
}

TEST_F(GlobFileSearchTree, OneWalkListsInPathOrderAndWalksDoNotMix) {
  GlobFileSearch search;
  ASSERT_TRUE(search.add(t("**/*.vhd")));
  // Leaves out everything reached through rtl, including paths through its links and loop, and the
  // names with the invalid byte. Six files remain, few enough to write out in order.
  auto found = search.run([](std::size_t, std::string_view p) {
    return p.find("/rtl/") == p.npos && p.find("\xff") == p.npos;
  });
  std::vector<std::string> got;
  for (const auto& p : found.paths) got.push_back(p.native());
  // a/x.vhd comes before a-b.vhd, which the bytes alone would put first.
  EXPECT_EQ(got, (std::vector<std::string>{t("a/b/c.vhd"), t("a/x.vhd"), t("a-b.vhd"), t("a.vhd"),
                                           t("sim/x.vhd"), t("x.vhd")}));
  EXPECT_TRUE(found.in_path_order);

  // Walks of different directories follow one another; a file both reach comes twice.
  GlobFileSearch two;
  // The leading texts differ, so these are two walks, and both reach rtl/b.vhdl.
  ASSERT_TRUE(two.add(t("rtl/**/*.vhdl")));
  ASSERT_TRUE(two.add(t("**/*.vhdl")));
  found = two.run([](std::size_t, std::string_view) { return true; });
  got.clear();
  for (const auto& p : found.paths) got.push_back(p.native());
  EXPECT_EQ(got, (std::vector<std::string>{t("rtl/b.vhdl"), t("rtl/b.vhdl")}));
  EXPECT_FALSE(found.in_path_order);

  GlobFileSearch bad;
  ASSERT_TRUE(bad.add(t("**/*.vhd")));
  // The position counts from the start of the whole pattern, not of the bad component: the text up
  // to "x/" plus 2 is the third star, as in the plain `***` case.
  EXPECT_EQ(bad.add(t("x/***.vhd")).error().pos, t("x/").size() + 2);
}

TEST_F(GlobFileSearchTree, RelativePatternsStartAtTheWorkingDirectory) {
  const auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir_.path());
  GlobFileSearch search;
  ASSERT_TRUE(search.add("**/*.vhdl"));
  const auto found = search.run([](std::size_t, std::string_view) { return true; });
  // Restored only after `run` has returned, because the relative pattern is looked up from the
  // working directory while it runs.
  std::filesystem::current_path(old);
  // The path stays relative, with neither the root nor a "./" in front.
  EXPECT_EQ(found.paths, (std::vector<std::filesystem::path>{"rtl/b.vhdl"}));
}

TEST(GlobExpand, ReportsDirectoriesThatCannotBeListed) {
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  write_file(dir / "locked/x.vhd", "");
  write_file(dir / "open/y.vhd", "");
  ::chmod((dir / "locked").c_str(), 0);
  // Root lists every directory, so the expansion runs in a child without privileges.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // Failed expectations in the child would not reach the parent's test result, so the outcome
  // travels as an exit code: 0 for success, 1 for a wrong expansion, 2 when privileges could not
  // be dropped. `_exit` leaves without running destructors or exit handlers copied from the
  // parent.
  if (child == 0) {
    // The group has to change first, since a process that has given up root may no longer change
    // it. A test run without root skips both calls.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
    std::vector<GlobEntryError> errors;
    // The operands run left to right, so `expand` has filled `errors` before its size is read, and
    // the size is checked before the first element is used.
    const bool ok =
        expand(dir / "*/*.vhd", {}, &errors) == std::vector<std::string>{dir / "open/y.vhd"} &&
        errors.size() == 1 && errors[0].path() == dir / "locked" &&
        errors[0].code() == std::errc::permission_denied;
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child ended by a signal has no exit code, so a normal exit is checked first.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ::chmod((dir / "locked").c_str(), 0755);
}

}  // namespace
}  // namespace platform::fs
