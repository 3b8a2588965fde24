/*
 * Pins down the lock file's exact bytes, its error texts and its behaviour on disk. Some tests
 * work on text alone through `parse_lock_file` and `render_lock_file`; others go through
 * `load_lock_file` and `write_lock_file` in a temporary directory of their own. Written records
 * are read back and compared, so the reader and the writer are held to each other as well as to
 * the expected text. Changing the layout or the wording of an error means changing the literals
 * here too.
 */
#include "trov-lib/lock.hpp"

#include <gtest/gtest.h>

#include "trov-lib/testing/temp_dir.hpp"

namespace trov_lib {
namespace {

using testing::TempDir;

// Commit and path are the same in every result, and the flags and `exclude` keep their defaults,
// so a test states only what it varies.
LockedDependency entry(std::string repo, std::optional<std::string> branch,
                       std::vector<std::string> src) {
  LockedDependency d;
  d.repo = std::move(repo);
  d.branch = std::move(branch);
  d.commit = "0123456789abcdef0123456789abcdef01234567";
  d.src = std::move(src);
  d.path = "name-0123456789abcdef0123456789abcdef01234567";
  return d;
}

TEST(LockFile, WrittenLayout) {
  struct Case {
    std::string what;
    LockFile lock;
    std::string bytes;
  };
  // Turns on everything `entry` leaves at its default, and uses an absolute path and no branch.
  LockedDependency flags = entry("r", std::nullopt, {});
  flags.recursive = true;
  flags.sim_only = true;
  flags.submodules = true;
  flags.exclude = {"a/**", "b"};
  flags.path = "/abs/dir";
  // The last case lists its names out of order on purpose. The map sorts them as the empty name,
  // `a.b c`, `beta`, and the first two need quotes in the header. Between them the cases show
  // lists of zero, one and two items, which covers both list layouts.
  const std::vector<Case> cases = {
      {"empty map", {}, "[dependencies]\n"},
      {"branch present, one src",
       {{{"alpha", entry("https://h/a.git", "main", {"hdl"})}}},
       "[dependencies.alpha]\n"
       "repo = \"https://h/a.git\"\n"
       "branch = \"main\"\n"
       "commit = \"0123456789abcdef0123456789abcdef01234567\"\n"
       "src = [\"hdl\"]\n"
       "path = \"name-0123456789abcdef0123456789abcdef01234567\"\n"
       "recursive = false\n"
       "sim_only = false\n"
       "submodules = false\n"
       "exclude = []\n"},
      {"branch absent, no src, two excludes, name order, quoted names",
       {{{"beta", flags},
         {"a.b c", entry("r2", std::nullopt, {"x/*.vhd", "y"})},
         {"", entry("r3", "dev", {})}}},
       "[dependencies.\"\"]\n"
       "repo = \"r3\"\n"
       "branch = \"dev\"\n"
       "commit = \"0123456789abcdef0123456789abcdef01234567\"\n"
       "src = []\n"
       "path = \"name-0123456789abcdef0123456789abcdef01234567\"\n"
       "recursive = false\n"
       "sim_only = false\n"
       "submodules = false\n"
       "exclude = []\n"
       "\n"
       "[dependencies.\"a.b c\"]\n"
       "repo = \"r2\"\n"
       "commit = \"0123456789abcdef0123456789abcdef01234567\"\n"
       "src = [\n"
       "    \"x/*.vhd\",\n"
       "    \"y\",\n"
       "]\n"
       "path = \"name-0123456789abcdef0123456789abcdef01234567\"\n"
       "recursive = false\n"
       "sim_only = false\n"
       "submodules = false\n"
       "exclude = []\n"
       "\n"
       "[dependencies.beta]\n"
       "repo = \"r\"\n"
       "commit = \"0123456789abcdef0123456789abcdef01234567\"\n"
       "src = []\n"
       "path = \"/abs/dir\"\n"
       "recursive = true\n"
       "sim_only = true\n"
       "submodules = true\n"
       "exclude = [\n"
       "    \"a/**\",\n"
       "    \"b\",\n"
       "]\n"},
  };
  // A new directory for each case, so no lock file from the case before can satisfy the checks.
  for (const auto& c : cases) {
    TempDir dir;
    ASSERT_TRUE(write_lock_file(dir.path(), c.lock)) << c.what;
    EXPECT_EQ(testing::read(dir.path() / "trov.lock"), c.bytes) << c.what;
    // Round trip: what was written reads back equal, and writes the same bytes again.
    auto back = load_lock_file(dir.path());
    ASSERT_TRUE(back) << c.what << ": " << back.error().message();
    // The defaulted comparison covers every field of every entry, so a field that is written but
    // not read back, or the reverse, fails here.
    EXPECT_EQ(*back, c.lock) << c.what;
    ASSERT_TRUE(write_lock_file(dir.path(), *back));
    EXPECT_EQ(testing::read(dir.path() / "trov.lock"), c.bytes) << c.what;
  }
}

TEST(LockFile, NamesSortByBytesAndStringsEscape) {
  LockFile lock;
  // In byte order `B` (0x42) comes before `a` (0x61), and `-` (0x2D) before `_` (0x5F), so the
  // headers come out as B, a-x, a_x, b, café. A sort that ignores case or follows a locale would
  // differ.
  for (std::string name : {"b", "a_x", "a-x", "B", "caf\u00e9"})
    lock.dependencies[name] = entry("r", {}, {});
  // Each of these characters has to be escaped in a basic TOML string; the comparison at the end
  // shows that the escapes decode to the same bytes.
  lock.dependencies["b"].repo = "quote \" back \\ tab \t nl \n";
  auto text = render_lock_file(lock);
  ASSERT_TRUE(text);
  auto headers = std::vector<std::string>{};
  // Collects each header up to its line end, in the order written. This works because no field
  // value in this test contains `[dep`.
  for (std::size_t at = text->find("[dep"); at != std::string::npos;
       at = text->find("[dep", at + 1))
    headers.push_back(text->substr(at, text->find('\n', at) - at));
  EXPECT_EQ(headers, (std::vector<std::string>{"[dependencies.B]", "[dependencies.a-x]",
                                               "[dependencies.a_x]", "[dependencies.b]",
                                               "[dependencies.\"caf\u00e9\"]"}));
  auto back = parse_lock_file(*text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, lock);
}

// Mixes a dotted key holding an inline table with an ordinary table, and gives the fields in
// another order than the writer's. The unknown keys `version` and `colour` are passed over without
// an error.
TEST(LockFile, ReadsAnyLayoutAndDefaults) {
  auto lock = parse_lock_file(
      "version = 3\n"
      "dependencies.one = { path = \"p1\", commit = \"c1\", repo = \"r1\", colour = \"red\" }\n"
      "[dependencies.two]\nrepo = \"r2\"\ncommit = \"c2\"\npath = \"p2\"\nbranch = "
      "\"main\"\nsubmodules = true\n");
  ASSERT_TRUE(lock) << lock.error().message();
  ASSERT_EQ(lock->dependencies.size(), 2u);
  const auto& one = lock->dependencies.at("one");
  EXPECT_EQ(one.repo, "r1");
  EXPECT_EQ(one.path, "p1");
  EXPECT_EQ(one.branch, std::nullopt);
  EXPECT_TRUE(one.src.empty());
  EXPECT_TRUE(one.exclude.empty());
  // `one` sets none of the flags, so all three must be false without being mentioned.
  EXPECT_FALSE(one.recursive || one.sim_only || one.submodules);
  EXPECT_TRUE(lock->dependencies.at("two").submodules);
  EXPECT_TRUE(parse_lock_file("[dependencies]\n")->dependencies.empty());
}

TEST(LockFile, ReadRefusals) {
  struct Case {
    std::string text, error;
  };
  // A missing top-level field is reported without a position, a missing entry field points at the
  // table header, and a wrong type points at the value: `recursive = ` takes 12 characters, so the
  // caret is at column 13. That entry also lacks `repo`, `commit` and `path`, yet the type error
  // is the one reported. Where both `repo` and `commit` are missing, `repo` is named.
  const Case cases[] = {
      {"", "missing field `dependencies`\n"},
      {"[other]\n", "missing field `dependencies`\n"},
      {"[dependencies.a]\npath = \"p\"\n",
       "TOML parse error at line 1, column 1\n  |\n1 | [dependencies.a]\n  | "
       "^^^^^^^^^^^^^^^^\nmissing field `repo`\n"},
      {"[dependencies.a]\nrepo = \"r\"\npath = \"p\"\n",
       "TOML parse error at line 1, column 1\n  |\n1 | [dependencies.a]\n  | "
       "^^^^^^^^^^^^^^^^\nmissing field `commit`\n"},
      {"[dependencies.a]\nrepo = \"r\"\ncommit = \"c\"\n",
       "TOML parse error at line 1, column 1\n  |\n1 | [dependencies.a]\n  | "
       "^^^^^^^^^^^^^^^^\nmissing field `path`\n"},
      {"[dependencies.a]\nrecursive = 1\n",
       "TOML parse error at line 2, column 13\n  |\n2 | recursive = 1\n  |             ^\n"
       "invalid type: integer `1`, expected a boolean\n"},
      {"[dependencies.a]\nrepo = \"r\"\ncommit = \"c\"\npath = 7\n",
       "TOML parse error at line 4, column 8\n  |\n4 | path = 7\n  |        ^\n"
       "invalid type: integer `7`, expected path string\n"},
      {"dependencies = { a = \"x\" }\n",
       "TOML parse error at line 1, column 22\n  |\n1 | dependencies = { a = \"x\" }\n  |          "
       "            ^^^\n"
       "invalid type: string \"x\", expected struct LockedDependency\n"},
  };
  for (const auto& c : cases) {
    auto lock = parse_lock_file(c.text);
    // Stops the test here, since `error()` may not be called on a result that holds a value.
    ASSERT_FALSE(lock) << c.text;
    EXPECT_EQ(lock.error().message(), c.error) << c.text;
  }
}

TEST(LockFile, FileLevelFailures) {
  TempDir dir;
  auto missing = load_lock_file(dir.path());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "Configuration error: No trov.lock file found in " + dir.path().string());

  // A directory counts as present, so the failure has to come from the read and not from the "No
  // trov.lock" branch. It is removed afterwards to free the name for the files below.
  std::filesystem::create_directory(dir.path() / "trov.lock");
  EXPECT_EQ(load_lock_file(dir.path()).error().message(),
            "File system error: Failed to read trov.lock: Is a directory (os error 21)");
  std::filesystem::remove(dir.path() / "trov.lock");

  // The bad byte sits in a TOML comment, which shows that the whole file is checked and not just
  // its values.
  dir.write("trov.lock", "[dependencies]\n# \xff\n");
  EXPECT_EQ(load_lock_file(dir.path()).error().message(),
            "File system error: Failed to read trov.lock: stream did not contain valid UTF-8");

  // Defining a table twice is invalid TOML. Only the kind of error is checked, not its text.
  dir.write("trov.lock", "[dependencies]\n[dependencies]\n");
  auto repeated = load_lock_file(dir.path());
  ASSERT_FALSE(repeated);
  EXPECT_TRUE(repeated.error().is<trov_core::TrovError::Deserialization>());

  // Writing into a root that does not exist creates nothing.
  auto absent = write_lock_file(dir.path() / "nope", LockFile{});
  ASSERT_FALSE(absent);
  EXPECT_EQ(
      absent.error().message(),
      "File system error: Failed to write trov.lock file: No such file or directory (os error 2)");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "nope"));
}

TEST(LockFile, NonUtf8PathIsNotWritten) {
  TempDir dir;
  // A known lock file is put in place first, so that the refused write can be shown to leave its
  // bytes alone.
  dir.write("trov.lock", "[dependencies]\n");
  LockFile lock;
  lock.dependencies["a"] = entry("r", {}, {});
  lock.dependencies["a"].path = std::filesystem::path("bad-\xff");
  auto result = write_lock_file(dir.path(), lock);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is<trov_core::TrovError::Serialization>());
  EXPECT_EQ(result.error().message(),
            "Serialization error: path contains invalid UTF-8 characters");
  EXPECT_EQ(testing::read(dir.path() / "trov.lock"), "[dependencies]\n");
  // No temporary file is left behind either.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(LockFile, ReplacesThroughATemporaryFile) {
  TempDir dir;
  // The old text is longer than the new one, so writing over it without truncating would leave a
  // tail behind.
  dir.write("trov.lock", "old contents that are much longer than the new ones\n");
  ASSERT_TRUE(write_lock_file(dir.path(), LockFile{}));
  EXPECT_EQ(testing::read(dir.path() / "trov.lock"), "[dependencies]\n");
  // A single directory entry means the temporary file took the final name and did not stay beside
  // it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

}  // namespace
}  // namespace trov_lib
