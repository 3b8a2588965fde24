// Which benches a workspace has, the batch's error texts and its events' wire forms.
#include "trov-bench/bench.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace trov_bench
