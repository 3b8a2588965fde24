// File: platform/fs/rg_differential_test.cpp
// Differential test: on many generated trees with many ignore patterns, the walk must keep exactly
// the files that ripgrep lists with the same settings (ignore files inside the tree only, hidden
// entries included, no git repository needed). Entries named target or .git, which the walk is told
// to skip, are removed from ripgrep's list before comparing. Some trees hold nested `.git`
// directories: the walk runs with them in place, ripgrep after they are removed, because ripgrep
// 13 stops a `.gitignore` at a nested repository while the walk lets a `.git` change nothing.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <random>
#include <set>
#include <sstream>
#include <vector>

#include "platform/fs/test_tree.hpp"
#include "platform/fs/walk.hpp"
#include "platform/testing/ci.hpp"

namespace platform::fs {
namespace {

using testing::TempDir;
using testing::write_file;

bool have_rg() { return std::system("rg --version >/dev/null 2>&1") == 0; }

// Paths are read as ripgrep prints them with --null, so that a name may hold a newline.
std::set<std::string> rg_files(const std::string& root) {
  const std::string cmd = "cd '" + root +
                          "' && rg --files --null --hidden --no-require-git --no-ignore-parent "
                          "--no-ignore-global --no-ignore-exclude --no-messages 2>/dev/null";
  std::set<std::string> out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  std::string line;
  for (int c; (c = std::fgetc(p)) != EOF;) {
    if (c != '\0') {
      line += static_cast<char>(c);
      continue;
    }
    bool skipped = false;
    std::stringstream parts(line);
    for (std::string part; std::getline(parts, part, '/');) {
      skipped = skipped || part == "target" || part == ".git";
    }
    if (!skipped) out.insert(line);
    line.clear();
  }
  ::pclose(p);
  return out;
}

// Removes every directory named .git below `root`; they are all empty.
void remove_git_directories(const std::string& root) {
  std::vector<std::filesystem::path> found;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    if (e.is_directory() && e.path().filename() == ".git") found.push_back(e.path());
  }
  for (const auto& path : found) std::filesystem::remove_all(path);
}

std::set<std::string> walk_files(const std::string& root) {
  std::set<std::string> out;
  WalkOptions options{.skip_names = {"target", ".git"}};
  auto r = walk(root, options, [&](const WalkEntry& e) {
    if (e.type == EntryType::File) out.emplace(e.path);
    return true;
  });
  EXPECT_TRUE(r);
  return out;
}

class TreeGenerator {
 public:
  explicit TreeGenerator(std::uint64_t seed) : rng_(seed) {}

  // Builds a random tree under `root` and answers the text of every ignore file written, for the
  // failure message.
  std::string build(const std::string& root) {
    std::string log;
    fill(root, "", 0, log);
    return log;
  }

 private:
  std::size_t pick(std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_);
  }
  bool chance(int percent) { return static_cast<int>(pick(100)) < percent; }

  std::string name() {
    static const char* names[] = {"a",     "b",      "ab",        "a.c",  "b.c",  "keep.c", "x.log",
                                  "y.log", "z.tmp",  "build",     "out",  "docs", "d1",     "d2",
                                  ".hid",  "A",      "a b",       "c[1]", "e!x",  "f#",     "lib.o",
                                  "t",     "target", "readme.md", "ba",   "abc",  "x.y.z",  "gen"};
    return names[pick(std::size(names))];
  }

  std::string component() {
    static const char* parts[] = {
        "a",     "b",   "*",    "?",     "*.c",    "*.log",  "[ab]*", "[!a]*", "**",  "a*",    "*b",
        "build", "d1",  "d?",   "x.*",   "\\a",    "keep.c", "[a-c]", "*.tmp", "out", "{a,b}", "A",
        "docs",  "gen", ".hid", "a\\ b", "c\\[1]", "[]]*",   "lib.o", "t*",    "**"};
    return parts[pick(std::size(parts))];
  }

  std::string pattern() {
    std::string p;
    if (chance(25)) p += "!";
    if (chance(20)) p += "/";
    const std::size_t n = 1 + pick(chance(60) ? 1 : 3);
    for (std::size_t i = 0; i < n; ++i) {
      if (i != 0) p += "/";
      p += component();
    }
    if (chance(20)) p += "/";
    if (chance(5)) p += "   ";
    if (chance(3)) p = "#" + p;
    if (chance(3)) p = "\\#" + p;
    return p;
  }

  std::string rules() {
    std::string text;
    const std::size_t n = 1 + pick(6);
    for (std::size_t i = 0; i < n; ++i) text += pattern() + (chance(10) ? "\r\n" : "\n");
    return text;
  }

  void fill(const std::string& dir, const std::string& rel, int depth, std::string& log) {
    std::filesystem::create_directories(dir);
    if (chance(45)) {
      const std::string text = rules();
      write_file(dir + "/.gitignore", text);
      log += rel + "/.gitignore:\n" + text;
    }
    if (chance(25)) {
      const std::string text = rules();
      write_file(dir + "/.ignore", text);
      log += rel + "/.ignore:\n" + text;
    }
    if (depth > 0 && chance(6)) {
      std::filesystem::create_directories(dir + "/.git");
      log += rel + "/.git (directory)\n";
    }
    const std::size_t files = pick(6);
    for (std::size_t i = 0; i < files; ++i) write_file(dir + "/" + name(), "x");
    if (depth >= 3) return;
    const std::size_t dirs = pick(depth == 0 ? 5 : 4);
    for (std::size_t i = 0; i < dirs; ++i) {
      const std::string n = name();
      if (std::filesystem::exists(dir + "/" + n)) continue;
      fill(dir + "/" + n, rel + "/" + n, depth + 1, log);
    }
  }

  std::mt19937_64 rng_;
};

std::string describe(const std::set<std::string>& only_rg, const std::set<std::string>& only_walk) {
  std::string out;
  for (const auto& p : only_rg) out += "  only ripgrep lists: " + p + "\n";
  for (const auto& p : only_walk) out += "  only the walk lists: " + p + "\n";
  return out;
}

TEST(WalkMatchesRipgrep, GeneratedTrees) {
  if (!have_rg()) TROV_SKIP_UNLESS_CI("ripgrep (rg) is not installed");
  constexpr int kTrees = 400;
  int differing = 0;
  std::size_t kept = 0;
  std::size_t ignored = 0;
  for (int seed = 1; seed <= kTrees && differing < 5; ++seed) {
    TempDir tmp;
    const std::string root = tmp / "tree";
    const std::string log = TreeGenerator(static_cast<std::uint64_t>(seed)).build(root);
    const auto actual = walk_files(root);
    remove_git_directories(root);
    const auto expected = rg_files(root);
    kept += expected.size();
    for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
      if (e.is_regular_file()) ++ignored;
    }
    if (expected == actual) continue;
    ++differing;
    std::set<std::string> only_rg, only_walk;
    std::ranges::set_difference(expected, actual, std::inserter(only_rg, only_rg.end()));
    std::ranges::set_difference(actual, expected, std::inserter(only_walk, only_walk.end()));
    ADD_FAILURE() << "tree " << seed << " differs:\n"
                  << describe(only_rg, only_walk) << "ignore files:\n"
                  << log;
  }
  // The generated patterns must actually leave many files out, or the comparison proves little.
  ignored -= std::min(ignored, kept);
  EXPECT_GT(ignored, kept / 4) << "kept " << kept;
  std::printf("compared %d trees: %zu files kept, %zu left out\n", kTrees, kept, ignored);
}

// The lines of the long ignore files below.
constexpr int kLines = 10000;

// Ignore files of ten thousand lines, matched together in one pass over each path, keep what
// ripgrep keeps: the last matching line wins, negations, directory-only lines, anchoring and
// classes hold among thousands of lines as among a few. Each row writes its ignore files and a
// tree of files and directories chosen to sit on both sides of the lines.
TEST(WalkMatchesRipgrep, IgnoreFilesOfManyLines) {
  if (!have_rg()) TROV_SKIP_UNLESS_CI("ripgrep (rg) is not installed");
  const auto lines = [](auto line, int count = kLines) {
    std::string text;
    for (int i = 0; i < count; ++i) text += line(i) + "\n";
    return text;
  };
  struct Row {
    std::string name;
    std::vector<std::pair<std::string, std::string>> ignore_files;  // path, text
    std::vector<std::string> files;
  };
  const Row rows[] = {
      {"extensions",
       {{".gitignore", lines([](int i) { return "*.tmp" + std::to_string(i); })}},
       {"a.tmp0", "a.tmp17", "d/a.tmp9999", "a.tmp10000", "a.tmp", "a.tmp0x", "x.tmp42/f", "tmp42",
        "d/e/.tmp5"}},
      {"anchored directories",
       {{".gitignore", lines([](int i) { return "d*/src_*_" + std::to_string(i) + ".bak"; })}},
       {"d1/src_a_5.bak", "dx/src__9999.bak", "d1/src_a_10000.bak", "e1/src_a_5.bak",
        "d1/sub/src_a_5.bak", "x/d1/src_a_5.bak", "d1/src_a_5.bak.keep", "d/src_a_b_7.bak"}},
      // Ripgrep 13 gives up on 10,000 such lines (its regular expression outgrows its size limit)
      // and then honours none of the file; 5,000 it still compiles. The walk's decisions on the
      // 10,000 are checked in the ignore rules' own tests.
      {"many stars",
       {{".gitignore",
         lines([](int i) { return "*a*a*a*a*a*a*a*a*c" + std::to_string(i); }, 5000)}},
       {"aaaaaaaac5", "aaaaaaac5", "baaaaaaaaaac12345", "d/xaxaxaxaxaxaxaxac4999", "aaaaaaaac5000",
        "aaaaaaaaac7/f", "aaaaaaaa/c7"}},
      {"negations, the last line wins",
       {{".gitignore",
         "*.log\n" + lines([](int i) { return "!k" + std::to_string(i) + ".log"; }) + "k5*.log\n"}},
       {"k5.log", "k7.log", "k10000.log", "d/k12.log", "k55.log", "x.log", "k7.txt"}},
      {"directory-only lines",
       {{".gitignore", lines([](int i) { return "build" + std::to_string(i) + "/"; })}},
       {"build5", "build7/x", "d/build9999/y", "build10000/z", "build7.o"}},
      {"anchoring and classes",
       {{".gitignore", lines([](int i) { return "/n" + std::to_string(i) + "[ab]"; })},
        {"sub/.gitignore", lines([](int i) { return "m" + std::to_string(i) + "[!0-9]"; })}},
       {"n5a", "n5c", "sub/n5a", "n9999b", "sub/m5x", "sub/m55", "m5x", "sub/deep/m12z"}},
      {"an .ignore over a .gitignore",
       {{".gitignore", lines([](int i) { return "g" + std::to_string(i); })},
        {".ignore", lines([](int i) { return "!g" + std::to_string(2 * i); })}},
       {"g1", "g2", "g9999", "g10000", "g19998", "g3/x"}},
      {"recursive prefixes and suffixes",
       {{".gitignore", lines([](int i) { return "**/gen" + std::to_string(i) + "/**"; })}},
       {"gen5/x", "a/gen5/y", "gen5", "gen10000/z", "gen5.c"}},
      {"recursive middles",
       {{".gitignore", lines([](int i) { return "out/**/o" + std::to_string(i); })}},
       {"out/o7", "out/a/b/o9999", "out/o10000", "o7", "a/out/o7"}},
      // Lines naming one file or directory, as lists of generated files are written.
      {"names",
       {{".gitignore", lines([](int i) { return "gen" + std::to_string(i) + ".vhd"; })}},
       {"gen5.vhd", "d/e/gen9999.vhd", "gen10000.vhd", "gen5.vhdx", "xgen5.vhd", "gen7.vhd/f",
        "gen7.vhd.d/f", "GEN5.vhd"}},
      {"names below **/",
       {{".gitignore", lines([](int i) { return "**/obj" + std::to_string(i) + ".o"; })}},
       {"obj5.o", "a/b/obj7.o", "obj10000.o", "a/obj7.oo", "obj7.o/x", "aobj7.o"}},
      {"anchored names and paths",
       {{".gitignore", lines([](int i) { return "/top" + std::to_string(i) + ".c"; }) +
                           lines([](int i) { return "src/mid" + std::to_string(i) + ".c"; }) +
                           lines([](int i) { return "/lib/a/low" + std::to_string(i) + ".c"; })}},
       {"top5.c", "d/top5.c", "top10000.c", "src/mid7.c", "x/src/mid7.c", "src/d/mid7.c", "mid7.c",
        "lib/a/low9.c", "lib/low9.c", "x/lib/a/low9.c", "src/mid7.c.orig"}},
      {"negated names after a pattern",
       {{".gitignore",
         "*.vhd\n" + lines([](int i) { return "!keep" + std::to_string(i) + ".vhd"; })}},
       {"keep5.vhd", "d/keep9999.vhd", "keep10000.vhd", "other.vhd", "keep5.vhd.txt"}},
      {"negated names after names",
       {{".gitignore", lines([](int i) { return "n" + std::to_string(i); }) +
                           lines([](int i) { return "!n" + std::to_string(3 * i); })}},
       {"n1", "n3", "d/n9999", "n29997", "n10000", "n30000", "d/n5/f", "d/n6/f"}},
      {"directory-only names",
       {{".gitignore",
         lines([](int i) { return "out" + std::to_string(i) + "/"; }) + "!out7/\n/out8/\n"}},
       {"out5/x", "out6", "d/out9/y", "out10000/z", "out7/x", "out8/x", "d/out8/x", "out5.o"}},
      {"a later pattern over earlier names",
       {{".gitignore",
         lines([](int i) { return "lit" + std::to_string(i) + ".c"; }) + "!lit1*.c\n/d/lit2*.c\n"}},
       {"lit1.c", "lit12.c", "lit2.c", "d/lit1.c", "d/lit2.c", "d/lit3.c", "e/lit25.c",
        "lit10000.c"}},
      {"later names over an earlier pattern",
       {{".gitignore", "*.bak\n!*.bak\n" + lines([](int i) {
                         return "b" + std::to_string(i) + ".bak";
                       }) + "!b5.bak\n"}},
       {"b1.bak", "d/b9999.bak", "b5.bak", "b10000.bak", "c.bak"}},
      {"names and patterns in both ignore files",
       {{".gitignore", lines([](int i) { return "g" + std::to_string(i); }) + "!g1*\n"},
        {".ignore", "g1\n" + lines([](int i) { return "!/g" + std::to_string(2 * i); })},
        {"sub/.gitignore", "!g3\ng*\n"}},
       {"g1", "g2", "g3", "g12", "g13", "g10000", "d/g2", "sub/g3", "sub/g4", "sub/h"}},
      // A name is the last component whatever the directories before it hold, a newline too.
      {"names below a directory whose name holds a newline",
       {{".gitignore", lines([](int i) { return "nl" + std::to_string(i); })}},
       {"x\ny/nl5", "x\ny/nl10000", "nl7", "x\ny/z"}},
  };
  for (const Row& row : rows) {
    TempDir tmp;
    const std::string root = tmp / "tree";
    for (const auto& [path, text] : row.ignore_files) write_file(root + "/" + path, text);
    for (const std::string& file : row.files) write_file(root + "/" + file, "x");
    const auto expected = rg_files(root);
    const auto actual = walk_files(root);
    std::set<std::string> only_rg, only_walk;
    std::ranges::set_difference(expected, actual, std::inserter(only_rg, only_rg.end()));
    std::ranges::set_difference(actual, expected, std::inserter(only_walk, only_walk.end()));
    EXPECT_EQ(expected, actual) << row.name << ":\n" << describe(only_rg, only_walk);
    // Every row leaves some of its files out and keeps others, or it shows little.
    EXPECT_LT(expected.size(), row.files.size() + row.ignore_files.size()) << row.name;
    EXPECT_GT(expected.size(), row.ignore_files.size()) << row.name;
  }
}

}  // namespace
}  // namespace platform::fs
