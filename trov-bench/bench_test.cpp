// Which benches a workspace has, the batch's error texts and its events' wire forms.
#include "trov-bench/bench.hpp"

#include <gtest/gtest.h>

#include "platform/process/test_support.hpp"
#include "platform/testing/temp_dir.hpp"

namespace trov_bench {
namespace {

std::string entity(const std::string& name) { return "entity " + name + " is\nend entity;\n"; }

TEST(Discover, FindsBenchesByNameOutsideIgnoredDirectoriesSortedAndOnce) {
  platform::testing::TempDir dir;
  dir.write("bench/a_tb.vhd", entity("my_alu_tb") + entity("alu_tb"));
  dir.write("bench/deep/b.vhd", entity("ALU_TB"));
  dir.write("bench/c.vhd", entity("alu_test"));
  dir.write("bench/skip/s.vhd", entity("skipped_tb"));
  dir.write("bench/dup/d.vhd", entity("alu_tb"));
  struct Case {
    std::optional<std::string> filter;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {std::nullopt, {"ALU_TB", "alu_tb", "my_alu_tb"}},
      {"alu", {"alu_tb", "my_alu_tb"}},
      {"", {"ALU_TB", "alu_tb", "my_alu_tb"}},
      {"zzz", {}},
  };
  for (const Case& c : cases) {
    Request request;
    request.ignore = {"skip"};
    request.filter = c.filter;
    auto names = discover(dir.path(), request);
    ASSERT_TRUE(names) << platform::report(names.error());
    EXPECT_EQ(*names, c.names) << c.filter.value_or("(none)");
  }
}

// A bench declared in an ISO 8859-1 file is named to the client, and to its bench-one child, in
// readable UTF-8: only the child hands the simulator the name in the file's bytes.
TEST(Discover, NamesFromIso88591FilesAreUtf8) {
  platform::testing::TempDir dir;
  dir.write("bench/pruef.vhd", entity("pr\374f_tb"));
  auto names = discover(dir.path(), Request{});
  ASSERT_TRUE(names) << platform::report(names.error());
  EXPECT_EQ(*names, std::vector<std::string>{"prüf_tb"});
  EXPECT_EQ(Event::discovered(*names).to_json().dump(),
            R"({"event":"discovered","names":["prüf_tb"]})");
}

// Only benches declared in code are discovered: an entity a comment, a block comment or a string
// names is none, and neither is one of an extended identifier.
TEST(Discover, OnlyBenchesDeclaredInCode) {
  platform::testing::TempDir dir;
  dir.write("bench/a_tb.vhd",
            "-- until March the entity old_tb is kept in git history\n" + entity("a_tb"));
  dir.write("bench/helpers.vhd",
            "-- the entity top_tb is described in the wiki\npackage helpers is end;\n");
  dir.write("bench/notes.vhd", "/*\n" + entity("block_tb") + "*/\n");
  dir.write("bench/text.vhd",
            "package text is constant s : string := \"entity string_tb is\"; end;\n");
  dir.write("bench/ext.vhd", entity("\\ext_tb\\") + entity("Mixed_Tb"));
  auto names = discover(dir.path(), Request{});
  ASSERT_TRUE(names) << platform::report(names.error());
  EXPECT_EQ(*names, (std::vector<std::string>{"Mixed_Tb", "a_tb"}));
}

TEST(Discover, NoBenchDirectoryIsNoBench) {
  platform::testing::TempDir dir;
  auto names = discover(dir.path(), Request{});
  ASSERT_TRUE(names);
  EXPECT_TRUE(names->empty());
}

TEST(BenchError, RendersItsVariantThenTheCause) {
  const trov_core::TrovError cause(std::make_error_code(std::errc::permission_denied));
  EXPECT_EQ(platform::report(BenchError(BenchError::Kind::Discover, cause, "/w/bench")),
            "looking for testbenches under /w/bench: " + cause.message());
  EXPECT_EQ(platform::report(BenchError(BenchError::Kind::Plax, cause)),
            "generating plaxer structs: " + cause.message());
  EXPECT_EQ(platform::report(BenchError(BenchError::Kind::Scaffold, cause)),
            "generating bench scaffolds: " + cause.message());
  EXPECT_EQ(platform::report(BenchError(BenchError::Kind::NoWorkspace, cause)),
            "not in a trov workspace (no trov.toml in the parent chain)");
}

TEST(Event, WireForms) {
  EXPECT_EQ(Event::discovered({"a_tb"}).to_json().dump(),
            R"({"event":"discovered","names":["a_tb"]})");
  EXPECT_EQ(Event::started("a_tb").to_json().dump(), R"({"event":"started","name":"a_tb"})");
  EXPECT_EQ(Event::finished("a_tb", true, 1.5, "out").to_json().dump(),
            R"({"event":"finished","name":"a_tb","passed":true,"seconds":1.5,"output":"out"})");
  EXPECT_EQ(Event::note("fetching").to_json().dump(), R"({"event":"note","message":"fetching"})");
}

// A bench whose child a signal ends (bench-one killed from outside, or by the kernel) says so
// after the output it had written, as a shell would; one that exits says nothing more.
TEST(Run, ABenchEndedByASignalSaysSo) {
  platform::testing::TempDir root;
  struct Case {
    const char* script;
    const char* output;
  };
  const Case cases[] = {
      {"printf 'partial'; kill -9 $$", "partial\nkilled by signal 9\n"},
      {"echo line; kill -TERM $$", "line\nkilled by signal 15\n"},
      {"kill -9 $$", "killed by signal 9\n"},
      {"echo failed; exit 137", "failed\n"},
  };
  for (const Case& c : cases) {
    const CommandFactory factory = [&c](const std::string&, const std::string&) {
      return platform::process::Command("/bin/sh").args({"-c", c.script});
    };
    std::vector<Event> events;
    const std::function<void(Event)> emit = [&events](Event event) {
      events.push_back(std::move(event));
    };
    auto counts = platform::process::testing::run_on_loop(
        [&] { return run(root.path(), {"one_tb"}, 1, factory, emit); });
    EXPECT_EQ(counts, (std::pair<std::uint64_t, std::uint64_t>(0, 1))) << c.script;
    ASSERT_EQ(events.size(), 2u) << c.script;
    EXPECT_EQ(events[1].kind, Event::Kind::Finished);
    EXPECT_FALSE(events[1].passed);
    EXPECT_EQ(events[1].output, c.output) << c.script;
  }
}

}  // namespace
}  // namespace trov_bench
