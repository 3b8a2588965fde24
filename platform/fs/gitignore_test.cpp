// File: platform/fs/gitignore_test.cpp
#include "platform/fs/gitignore.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/testing/allocator.hpp"

namespace platform::fs {
namespace {

struct Case {
  const char* rules;
  const char* path;
  bool is_dir;
  IgnoreMatch expected;
};

constexpr auto N = IgnoreMatch::None;
constexpr auto I = IgnoreMatch::Ignore;
constexpr auto W = IgnoreMatch::Whitelist;

TEST(IgnoreRules, PatternTable) {
  const Case cases[] = {
      // Unanchored patterns match at any depth; anchored ones only from the file's directory.
      {"*.log", "a.log", false, I},
      {"*.log", "deep/er/a.log", false, I},
      {"*.log", "a.logx", false, N},
      {"/top", "top", false, I},
      {"/top", "sub/top", false, N},
      {"a/b", "a/b", false, I},
      {"a/b", "x/a/b", false, N},
      {"a/*.c", "a/x.c", false, I},
      {"a/*.c", "a/y/x.c", false, N},
      // Directory-only patterns.
      {"build/", "build", true, I},
      {"build/", "build", false, N},
      {"build/", "x/build", true, I},
      // Negation: the last matching pattern decides.
      {"*.c\n!keep.c", "keep.c", false, W},
      {"*.c\n!keep.c", "other.c", false, I},
      {"!keep.c\n*.c", "keep.c", false, I},
      {"*\n!*/", "d", true, W},
      {"*\n!*/", "f", false, I},
      // A negated directory-only pattern does not apply to files.
      {"*.o\n!lib.o/", "lib.o", false, I},
      // `**` forms.
      {"**/foo", "foo", false, I},
      {"**/foo", "a/b/foo", false, I},
      {"a/**/b", "a/b", false, I},
      {"a/**/b", "a/x/y/b", false, I},
      {"a/**/b", "ab", false, N},
      {"d/**", "d", true, N},
      {"d/**", "d/x", false, I},
      {"d/**", "d/x/y", false, I},
      {"**", "anything/at/all", false, I},
      {"a**b", "axxb", false, I},
      {"a**b", "ax/xb", false, N},
      // `*` and `?` never cross a slash; classes do what they say.
      {"a*", "a/b", false, N},
      {"?.txt", "x.txt", false, I},
      {"?.txt", "xy.txt", false, N},
      {"[abc].txt", "b.txt", false, I},
      {"[!abc].txt", "b.txt", false, N},
      {"[!abc].txt", "d.txt", false, I},
      {"[a-c]x", "bx", false, I},
      {"[]]x", "]x", false, I},
      {"[a-]x", "-x", false, I},
      // Escapes, comments and white space.
      {"\\#notcomment", "#notcomment", false, I},
      {"#comment", "#comment", false, N},
      {"\\!bang", "!bang", false, I},
      {"\\*star", "*star", false, I},
      {"\\*star", "xstar", false, N},
      {"trail   ", "trail", false, I},
      {"space\\ ", "space ", false, I},
      {"  lead", "  lead", false, I},
      // Alternation, as ripgrep's glob syntax has it.
      {"x{a,b}y", "xay", false, I},
      {"x{a,b}y", "xcy", false, N},
      // Malformed patterns are passed over; the others still apply.
      {"[unclosed\n*.tmp", "x.tmp", false, I},
      {"[unclosed\n*.tmp", "[unclosed", false, N},
      {"dangling\\", "dangling", false, N},
      {"[z-a]", "b", false, N},
      // Case matters.
      {"*.LOG", "a.log", false, N},
      // Matching works on bytes, as ripgrep's does: `?` and classes take one byte of a
      // multi-byte character; a byte order mark is part of the first pattern.
      {"x?", "x\xC3\xA9", false, N},
      {"x??", "x\xC3\xA9", false, I},
      {"[\xC3\xA9]z", "\xC3\xA9z", false, N},
      {"\xEF\xBB\xBF*.log", "a.log", false, N},
      // CRLF line ends.
      {"one\r\ntwo\r\n", "two", false, I},
      // Lines that name one file or directory are looked up; they decide as any other line.
      {"gen.vhd", "gen.vhd", false, I},
      {"gen.vhd", "a/b/gen.vhd", true, I},
      {"gen.vhd", "gen.vhdx", false, N},
      {"gen.vhd", "xgen.vhd", false, N},
      {"gen.vhd", "gen.vhd/x", false, N},
      {"**/gen.vhd", "a/gen.vhd", false, I},
      {"**/gen.vhd", "a/xgen.vhd", false, N},
      {"/gen.vhd", "gen.vhd", false, I},
      {"/gen.vhd", "a/gen.vhd", false, N},
      {"a/gen.vhd", "a/gen.vhd", false, I},
      {"/a/gen.vhd", "a/gen.vhd", false, I},
      {"a/gen.vhd", "x/a/gen.vhd", false, N},
      {"a/gen.vhd", "a", true, N},
      {"**/a/gen.vhd", "x/a/gen.vhd", false, I},
      {"/**/gen.vhd", "x/gen.vhd", false, I},
      {"GEN.vhd", "gen.vhd", false, N},
      {"out/", "out", true, I},
      {"out/", "out", false, N},
      {"a/out/", "a/out", true, I},
      {"a/out/", "a/out", false, N},
      {"out\n!out/", "out", true, W},
      {"out\n!out/", "out", false, I},
      {"out/\n!out", "out", true, W},
      {"!out/\nout", "out", true, I},
      // The last line decides, whether a name or a pattern found it.
      {"*.vhd\n!gen.vhd", "gen.vhd", false, W},
      {"*.vhd\n!gen.vhd", "other.vhd", false, I},
      {"gen.vhd\n!*.vhd", "gen.vhd", false, W},
      {"!gen.vhd\n*.vhd", "gen.vhd", false, I},
      {"gen.vhd\n!gen.vhd", "gen.vhd", false, W},
      {"gen.vhd\n!gen.vhd\ngen.vhd", "d/gen.vhd", false, I},
      {"/gen.vhd\n!**/gen.vhd", "gen.vhd", false, W},
      {"!gen.vhd\n/gen.vhd", "gen.vhd", false, I},
      {"!gen.vhd\n/gen.vhd", "d/gen.vhd", false, W},
      {"gen.vhd\n!g?n.vhd\ngen.vhd/", "gen.vhd", false, W},
      {"gen.vhd\n!g?n.vhd\ngen.vhd/", "gen.vhd", true, I},
      // A name is the last component whatever the directories before it hold, a newline too.
      {"gen.vhd", "a\nb/gen.vhd", false, I},
      // Escapes, alternations and stray braces keep their glob meaning.
      {"gen\\.vhd", "gen.vhd", false, I},
      {"x{a,b}", "xa", false, I},
      {"x{a,b}", "x{a,b}", false, N},
      {"a,b", "a,b", false, I},
      {"\\!bang", "!bang", false, I},
  };
  for (const Case& c : cases) {
    const auto rules = IgnoreRules::parse(c.rules);
    EXPECT_EQ(rules.match(c.path, c.is_dir), c.expected)
        << "rules '" << c.rules << "', path '" << c.path << "', dir " << c.is_dir;
  }
}

TEST(IgnoreRules, ReadingStopsAtInvalidUtf8) {
  const auto rules = IgnoreRules::parse("a\nb\xff\nc\n");
  EXPECT_EQ(rules.match("a", false), I);
  EXPECT_EQ(rules.match("c", false), N);
}

TEST(Glob, PathologicalPatternStaysFast) {
  Glob g;
  ASSERT_TRUE(g.compile("*a*a*a*a*a*a*a*a*a*a*a*a*b"));
  EXPECT_FALSE(g.matches(std::string(2000, 'a')));
}

// Large patterns are compiled once and matched in one pass over the path: stars by the hundred
// thousand, alternations of tens of thousands of names, and literals longer than any path.
TEST(Glob, LargePatternsMatchWhatTheySay) {
  Glob stars;
  ASSERT_TRUE(stars.compile(std::string(200'000, '*') + ".log"));
  EXPECT_TRUE(stars.matches("x.log"));
  EXPECT_TRUE(stars.matches(".log"));
  EXPECT_FALSE(stars.matches("x.txt"));
  EXPECT_FALSE(stars.matches("d/x.log"));

  Glob alternating_stars;
  std::string pattern;
  for (int i = 0; i < 50'000; ++i) pattern += "*a";
  ASSERT_TRUE(alternating_stars.compile(pattern + "*b"));
  EXPECT_FALSE(alternating_stars.matches(std::string(4000, 'a') + "b"));

  std::string names = "{";
  for (int i = 0; i < 30'000; ++i) names += "f" + std::to_string(i) + ",";
  names.back() = '}';
  ASSERT_GT(names.size(), 190'000u);
  const auto rules = IgnoreRules::parse(names);
  EXPECT_EQ(rules.match("f0", false), I);
  EXPECT_EQ(rules.match("deep/er/f29999", false), I);
  EXPECT_EQ(rules.match("f30000", false), N);
  EXPECT_EQ(rules.match("f1x", false), N);
}

// A pattern too large to compile is passed over like a malformed one, and so is one that would take
// its file past the budget of all its patterns; the file's other patterns still apply.
TEST(IgnoreRules, PatternsTooLargeArePassedOver) {
  const std::string huge(2 << 20, 'h');
  const std::string big(250'000, 'b');
  std::string text = "*.tmp\n" + huge + "\n";
  for (char c : std::string("12345")) text += big + c + "\n";
  text += "!keep.tmp\n";
  const auto rules = IgnoreRules::parse(text);
  EXPECT_EQ(rules.match("x.tmp", false), I);
  EXPECT_EQ(rules.match("keep.tmp", false), W);
  EXPECT_EQ(rules.match(huge, false), N);
  for (char c : std::string("1234")) EXPECT_EQ(rules.match(big + c, false), I) << c;
  // The fifth would have taken the file past its budget.
  EXPECT_EQ(rules.match(big + '5', false), N);
}

// The lines of a file are matched together through states remembered as paths meet them. Thousands
// of distinct paths meet more states than are kept at once, so the remembered ones are
// dropped and built again along the way; several threads matching the same rules at once all get
// every decision right.
//
// A remembered state holds several members for each line, so the members kept run out after about
// a hundred states with ten thousand lines (the states are dropped over a hundred times here), and
// after a few hundred with three thousand (ten times). The sanitizer build, where each state costs
// ten times as much to build, matches against three thousand lines.
TEST(IgnoreRules, ManyLinesManyPathsAndThreads) {
#ifdef TROV_SANITIZER_ALLOCATOR
  constexpr int kLines = 3'000;
#else
  constexpr int kLines = 10'000;
#endif
  // The same lines twice: as names, which are looked up, and with a class in each (`[x]5` says
  // what `x5` says), which the automaton matches.
  const auto text = [&](std::string_view x, std::string_view d) {
    std::string text;
    for (int i = 0; i < kLines; ++i) {
      text += std::string(x) + std::to_string(i) + "\n";
      if (i % 3 == 0) text += "!" + std::string(x) + std::to_string(i) + "\n";
      if (i % 7 == 0) text += std::string(d) + std::to_string(i) + "/\n";
    }
    return text;
  };
  const IgnoreRules both[] = {IgnoreRules::parse(text("x", "d")),
                              IgnoreRules::parse(text("[x]", "[d]"))};
  const auto expect_right = [&](int from, int to) {
    int wrong = 0;
    for (const IgnoreRules& rules : both) {
      for (int i = from; i < to; ++i) {
        const std::string n = std::to_string(i);
        const IgnoreMatch x = i >= kLines ? N : i % 3 == 0 ? W : I;
        const IgnoreMatch d = i < kLines && i % 7 == 0 ? I : N;
        wrong += rules.match("x" + n, false) != x;
        wrong += rules.match("sub/x" + n, true) != x;
        wrong += rules.match("d" + n, true) != d;
        wrong += rules.match("d" + n, false) != N;
      }
    }
    return wrong;
  };
  EXPECT_EQ(expect_right(0, kLines + kLines / 10), 0);

  // Ten thousand lines of stars, which ripgrep 13 gives up on as too large: each still decides.
  std::string stars;
  for (int i = 0; i < 10'000; ++i) stars += "*a*a*a*a*a*a*a*a*c" + std::to_string(i) + "\n";
  const auto starry = IgnoreRules::parse(stars);
  EXPECT_EQ(starry.match("aaaaaaaac5", false), I);
  EXPECT_EQ(starry.match("d/xaxaxaxaxaxaxaxac9999", false), I);
  EXPECT_EQ(starry.match("baaaaaaaaac12", true), I);
  EXPECT_EQ(starry.match("aaaaaaac5", false), N);
  EXPECT_EQ(starry.match("aaaaaaaac10000", false), N);
  EXPECT_EQ(starry.match("aaaaaaaac5/f", false), N);
  std::vector<std::thread> threads;
  std::vector<int> wrong(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back(
        [&, t] { wrong[t] = expect_right(t * kLines / 4, t * kLines / 4 + kLines * 3 / 20); });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace platform::fs
