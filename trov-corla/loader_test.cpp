// File: trov-corla/loader_test.cpp
#include "trov-corla/loader.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "trov-corla/internal/test_support.hpp"

namespace trov_corla::loader {
namespace {

// The loader's, resolver's and parser's errors take part in the common error shape.
static_assert(platform::ChainedError<LoadError>);
static_assert(platform::ChainedError<src_path::ResolveError>);
static_assert(platform::ChainedError<parser::ParseError>);

namespace fs = std::filesystem;
using test::TempDir;
using ::testing::ElementsAre;

// Records every observer call as one line.
class Recorder final : public LoadObserver {
 public:
  // The recorder keeps the base directory so that expected lines can name files without the
  // temporary directory in front.
  explicit Recorder(fs::path base) : base_(std::move(base)) {}
  void on_source(std::string_view src, const fs::path& resolved) override {
    calls.push_back("source " + std::string(src) + " -> " + rel(resolved));
  }
  void on_parsed(const fs::path& path, std::string_view src) override {
    calls.push_back("parsed " + rel(path) + " via '" + std::string(src) + "'");
  }
  // Both kinds of call go into one list, so a test that compares it also checks their order
  // against each other.
  std::vector<std::string> calls;

 private:
  // The relative name is worked out from the path text alone, with no look at the disk. The base
  // must therefore be written in the same form as the paths the loader reports, or the result
  // would climb out through `..` steps.
  std::string rel(const fs::path& p) const { return p.lexically_relative(base_).string(); }
  fs::path base_;
};

// Each test gets its own directory, resolver and recorder, writes its corla files into the
// directory and then loads one of them by name.
class Loader : public ::testing::Test {
 protected:
  // Calls pile up in the recorder over several loads, so the tests that compare them load just
  // once.
  std::expected<LoadedProgram, LoadError> load(std::string_view entry,
                                               const PreloadedMap& preloaded = {}) {
    return load_with_preloaded(tmp / entry, resolver, recorder, preloaded);
  }

  TempDir tmp;
  src_path::Resolver resolver;
  // Must stay declared after `tmp`, since members are initialized in declaration order and this
  // one reads the directory's path.
  Recorder recorder{tmp.path()};
};

// The order checked here is depth first: a file's imports are spliced at the place of its `src`
// line, so common and b land between the two `puts` lines of a. The `src a` in b closes the cycle
// and adds nothing, because a was already reached from main.
TEST_F(Loader, SplicesImportsOnceThroughACycleAndADiamond) {
  // main imports a and b; a imports common and b; b imports a (a cycle) and common (a diamond).
  tmp.write("main.corla", "src lib/a\nsrc lib/b\nputs main\n");
  tmp.write("lib/a.corla", "puts a1\nsrc common\nsrc b\nputs a2");
  tmp.write("lib/b.corla", "src a\nputs b\nsrc common # again\n");
  tmp.write("lib/common.corla", "puts common\n");

  auto program = load("main.corla");
  ASSERT_TRUE(program.has_value()) << program.error().message();
  EXPECT_EQ(program->text, "puts a1\nputs common\nputs b\nputs a2\nputs main\n");

  std::vector<std::string> files;
  for (const auto& f : program->files)
    files.push_back(f.path.lexically_relative(tmp.path()).string());
  EXPECT_THAT(files, ElementsAre("main.corla", "lib/a.corla", "lib/common.corla", "lib/b.corla"));
  EXPECT_FALSE(program->files[0].import_site.has_value());
  ASSERT_TRUE(program->files[3].import_site.has_value());
  EXPECT_EQ(program->files[3].import_site->file, 1u);  // b was first reached from a
  // In a's text, `puts a1` and its line feed fill bytes 0 to 7 and the `src common` line bytes 8
  // to 18, so `src b` covers 19 up to 24. The line feed after it is not part of the span.
  EXPECT_EQ(program->files[3].import_site->span, (span::Span{19, 24}));
  EXPECT_TRUE(program->files[0].mtime.has_value());

  // "puts a1\n" from a, common whole, "puts b\n" from b (the `src` lines cut out, and a's missing
  // final line feed added), then the rest of a and of main.
  EXPECT_THAT(program->regions, ElementsAre(SourceRegion{0, 8, 1, 0}, SourceRegion{8, 20, 2, 0},
                                            SourceRegion{20, 27, 3, 6}, SourceRegion{27, 34, 1, 25},
                                            SourceRegion{35, 45, 0, 20}));

  // An import reached again makes no call, neither source nor parsed: b's `src a` and `src common`
  // and main's `src lib/b` leave no line. A file is reported as parsed after its own imports, so
  // the entry comes last.
  EXPECT_THAT(recorder.calls,
              ElementsAre("source lib/a -> lib/a.corla", "source common -> lib/common.corla",
                          "parsed lib/common.corla via 'common'", "source b -> lib/b.corla",
                          "parsed lib/b.corla via 'b'", "parsed lib/a.corla via 'lib/a'",
                          "parsed main.corla via ''"));

  // Every import as resolved, those that added nothing (the cycle, the diamond) included.
  std::vector<std::string> imports;
  // A directory relative to itself is `.`, which is how main's own imports show up. The list has
  // six entries for three imported files, as repeats are kept.
  for (const auto& i : program->imports) {
    imports.push_back(i.importing_dir.lexically_relative(tmp.path()).string() + ": " + i.src +
                      " -> " + i.resolved.lexically_relative(tmp.path()).string());
  }
  EXPECT_THAT(imports, ElementsAre(".: lib/a -> lib/a.corla", "lib: common -> lib/common.corla",
                                   "lib: b -> lib/b.corla", "lib: a -> lib/a.corla",
                                   "lib: common -> lib/common.corla", ".: lib/b -> lib/b.corla"));
}

// Here x gives output bytes 0 to 5, byte 6 is the added line feed, and main's remaining text
// starts at byte 7.
TEST_F(Loader, LocatesSplicedBytesInTheirFiles) {
  tmp.write("main.corla", "src x\nputs main\n");
  tmp.write("x.corla", "puts x");
  auto program = load("main.corla");
  ASSERT_TRUE(program.has_value());
  ASSERT_EQ(program->text, "puts x\nputs main\n");
  EXPECT_EQ(program->locate(5), (SourceLocation{1, 5}));
  // The line feed added after x's text belongs to no piece: it is put at the end of x.
  EXPECT_EQ(program->locate(6), (SourceLocation{1, 6}));
  // Main's first six bytes are its cut `src x` line, so output byte 7 is offset 6 in main.
  EXPECT_EQ(program->locate(7), (SourceLocation{0, 6}));
  // An offset past the end of the text falls back to the end of the last piece: main's piece
  // starts at 6 and is 10 bytes long, which gives 16.
  EXPECT_EQ(program->locate(100), (SourceLocation{0, 16}));
}

// The cut stops before the semicolon, so the rest of the line follows x's text. That text already
// ends in a line feed and gets no second one.
TEST_F(Loader, SemicolonEndedSrcLeavesTheSemicolon) {
  tmp.write("main.corla", "src x; puts after\n");
  tmp.write("x.corla", "puts x\n");
  auto program = load("main.corla");
  ASSERT_TRUE(program.has_value());
  EXPECT_EQ(program->text, "puts x\n; puts after\n");
}

// The single line feed is added by the loader and comes from no file, hence a listed file but no
// region.
TEST_F(Loader, EmptyEntryGivesOneLineFeed) {
  tmp.write("main.corla", "");
  auto program = load("main.corla");
  ASSERT_TRUE(program.has_value());
  EXPECT_EQ(program->text, "\n");
  EXPECT_TRUE(program->regions.empty());
  EXPECT_EQ(program->files.size(), 1u);
}

// x.corla is deliberately absent from the directory: if the loader tried to resolve a `src` inside
// a braced body, this load would fail.
TEST_F(Loader, NestedSrcStaysInTheText) {
  tmp.write("main.corla", "namespace eval ns {\n  src x\n}\n");
  auto program = load("main.corla");
  ASSERT_TRUE(program.has_value());
  EXPECT_EQ(program->text, "namespace eval ns {\n  src x\n}\n");
}

TEST_F(Loader, Failures) {
  tmp.write("dynamic.corla", "puts 1\n\nsrc $dir/x\n");
  tmp.write("unknown.corla", "src @nope/x\n");
  tmp.write("missing.corla", "src gone\n");
  tmp.write("broken.corla", "src bad\n");
  tmp.write("bad.corla", "puts {unclosed\n");
  tmp.write("latin1.corla", "puts \xe9\n");
  tmp.write("dir.corla", "src sub.corla\n");
  // A directory passes resolution, and the failure comes from reading it. That is why its expected
  // message is a read error and not a resolve error.
  fs::create_directories(tmp / "sub.corla");
  const std::string t = tmp.path().string();

  const struct {
    std::string_view entry;
    std::string message;
  } cases[] = {
      {"dynamic.corla", "`src` import at " + t +
                            "/dynamic.corla:3 has a non-literal path (it contains `$var` or "
                            "`[cmd]` substitution); module paths must be a plain string"},
      {"unknown.corla",
       "resolving `src @nope/x` from " + t +
           "/unknown.corla: unknown dependency `nope` in `src "
           "@nope/x`; add a `[dependencies.nope]` entry to your workspace's trov.toml or run `trov "
           "add` to fetch it"},
      {"missing.corla", "resolving `src gone` from " + t +
                            "/missing.corla: imported file does not exist: " + t + "/gone.corla"},
      {"broken.corla", "parse errors in " + t + "/bad.corla"},
      {"latin1.corla", "reading " + t + "/latin1.corla: stream did not contain valid UTF-8"},
      {"dir.corla", "reading " + t + "/sub.corla: Is a directory"},
      {"nothere.corla", "reading " + t + "/nothere.corla: No such file or directory"},
  };
  for (const auto& c : cases) {
    auto program = load(c.entry);
    ASSERT_FALSE(program.has_value()) << c.entry;
    EXPECT_EQ(program.error().message(), c.message);
  }

  auto broken = load("broken.corla");
  // The loop above has already shown that this load fails, so the error can be read directly. The
  // pointer is null when the error is of another kind.
  const auto* parse = broken.error().get<LoadError::Parse>();
  ASSERT_NE(parse, nullptr);
  ASSERT_EQ(parse->errors.size(), 1u);
  EXPECT_EQ(parse->errors[0].message(), "unterminated brace group");
}

// A file is left out just when its recorded time equals the one on disk. x is still announced as a
// source but gets no parsed call, while y's record is five seconds too old, so y is spliced.
TEST_F(Loader, PreloadedFilesWithTheirTimeUnchangedAreLeftOut) {
  const auto main = tmp.write("main.corla", "src x\nsrc y\nputs main\n");
  const auto x = tmp.write("x.corla", "puts x\n");
  const auto y = tmp.write("y.corla", "puts y\n");
  PreloadedMap preloaded{
      {x, fs::last_write_time(x)},
      {y, fs::last_write_time(y) - std::chrono::seconds(5)},  // changed since the session loaded it
      {main, fs::last_write_time(main)},                      // the entry is always loaded
  };
  auto program = load("main.corla", preloaded);
  ASSERT_TRUE(program.has_value());
  EXPECT_EQ(program->text, "puts y\nputs main\n");
  EXPECT_THAT(recorder.calls, ElementsAre("source x -> x.corla", "source y -> y.corla",
                                          "parsed y.corla via 'y'", "parsed main.corla via ''"));
}

// The line feeds sit at offsets 1 and 3. Offset 1 is itself a line feed and does not count as
// before itself, and 99 is clamped to the end, after both.
TEST(LoaderLineOf, CountsLineFeedsBeforeTheOffset) {
  EXPECT_EQ(line_of("a\nb\nc", 0), 0u);
  EXPECT_EQ(line_of("a\nb\nc", 1), 0u);
  EXPECT_EQ(line_of("a\nb\nc", 2), 1u);
  EXPECT_EQ(line_of("a\nb\nc", 99), 2u);
}

}  // namespace
}  // namespace trov_corla::loader
