// File: trov-lib/vhdl_sources_test.cpp
// Source discovery over small real trees: extensions, path order, variant ownership, skipped
// directories, dependency libraries (path and git), link loops and the refusal texts.
#include "trov-lib/vhdl_sources.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "trov-lib/testing/env.hpp"
#include "trov-lib/testing/temp_dir.hpp"

namespace trov_lib {
namespace {

using testing::relative_to;
using testing::ScopedEnv;
using testing::TempDir;
namespace fs = std::filesystem;
using Paths = std::vector<fs::path>;

TEST(VhdlSources, ExtensionsAndPathOrder) {
  TempDir ws;
  for (const char* f : {"hdl/a-b.vhd", "hdl/a/x.vhd", "hdl/x.vhdl", "hdl/a.b.vhd", "hdl/x.VHD",
                        "hdl/.vhd", "hdl/x.vhd.bak", "hdl/x.Vhdl"})
    ws.write(f, "");
  auto files = vhdl_design_sources_for_variant(ws.path(), std::nullopt);
  ASSERT_TRUE(files) << files.error().message();
  EXPECT_EQ(relative_to(ws.path(), *files),
            (Paths{"hdl/a/x.vhd", "hdl/a-b.vhd", "hdl/a.b.vhd", "hdl/x.vhdl"}));
  // No hdl at all: an empty list, not an error.
  TempDir empty;
  EXPECT_EQ(vhdl_design_sources_for_variant(empty.path(), "v")->size(), 0u);
}

TEST(VhdlSources, IpAndBenchSkipGeneratedDirectories) {
  TempDir ws;
  for (const char* f : {"target/ip/bd/x.vhd", "target/ip/xci/y.vhd", "target/ip/bdx/z.vhd",
                        "target/ip/core/c.vhd", "bench/target/t.vhd", "bench/tb.vhd"})
    ws.write(f, "");
  EXPECT_EQ(relative_to(ws.path(), *vhdl_ip_sources(ws.path())),
            (Paths{"target/ip/bdx/z.vhd", "target/ip/core/c.vhd"}));
  EXPECT_EQ(relative_to(ws.path(), *vhdl_bench_sources(ws.path())), (Paths{"bench/tb.vhd"}));
}

TEST(VhdlSources, VariantOwnership) {
  TempDir ws;
  ws.write("trov.toml", R"([workspace]
name = "w"
version = "0"
[[workspace.variants]]
name = "A"
part = "p"
default = true
exclusive = ["hdl/shared.vhd", "hdl/a/**/*.vhd", "hdl/dir", "hdl/b_1.vhd/**", "outside/*.vhd"]
[[workspace.variants]]
name = "B"
part = "p"
exclusive = ["hdl/shared.vhd", "hdl/b_*.vhd"]
)");
  for (const char* f : {"hdl/common.vhd", "hdl/shared.vhd", "hdl/a/deep/x.vhd", "hdl/b_1.vhd",
                        "hdl/dir/in_dir.vhd", "outside/o.vhd"})
    ws.write(f, "");
  auto list = [&](std::optional<std::string_view> v) {
    auto files = vhdl_design_sources_for_variant(ws.path(), v);
    EXPECT_TRUE(files) << files.error().message();
    return relative_to(ws.path(), *files);
  };
  // A directory matched by a pattern claims nothing (a trailing `**` matches directories only); a
  // shared file belongs to the first claimant.
  EXPECT_EQ(list("A"),
            (Paths{"hdl/a/deep/x.vhd", "hdl/common.vhd", "hdl/dir/in_dir.vhd", "hdl/shared.vhd"}));
  EXPECT_EQ(list("B"), (Paths{"hdl/b_1.vhd", "hdl/common.vhd", "hdl/dir/in_dir.vhd"}));
  EXPECT_EQ(list(std::nullopt), (Paths{"hdl/common.vhd", "hdl/dir/in_dir.vhd"}));
  EXPECT_EQ(list("nobody"), (Paths{"hdl/common.vhd", "hdl/dir/in_dir.vhd"}));

  // A bad pattern is an error naming the variant and the entry as written.
  ws.write("trov.toml", R"([workspace]
name = "w"
version = "0"
[[workspace.variants]]
name = "A"
part = "p"
exclusive = ["hdl/a**"]
)");
  auto bad = vhdl_design_sources_for_variant(ws.path(), "A");
  ASSERT_FALSE(bad);
  // The position counts in the joined pattern.
  EXPECT_EQ(bad.error().message(),
            "File system error: variant `A` invalid glob `hdl/a**`: Pattern syntax error near "
            "position " +
                std::to_string(ws.path().string().size() + 5) +
                ": recursive wildcards must form a single path component");
  // An unreadable trov.toml gives the whole list.
  ws.write("trov.toml", "not toml [");
  EXPECT_EQ(list("A").size(), 6u - 1u);
}

TEST(VhdlSources, LinkLoopsEndAndWalkErrorsAreReported) {
  TempDir ws;
  ws.write("hdl/a/x.vhd", "");
  ASSERT_EQ(::symlink("..", (ws.path() / "hdl/a/loop").c_str()), 0);
  ASSERT_EQ(::symlink("missing", (ws.path() / "hdl/dangling.vhd").c_str()), 0);
  auto files = vhdl_design_sources_for_variant(ws.path(), std::nullopt);
  ASSERT_TRUE(files);
  // The link back to an ancestor is not entered; a dangling link counts by its name.
  EXPECT_EQ(relative_to(ws.path(), *files), (Paths{"hdl/a/x.vhd", "hdl/dangling.vhd"}));
  // A link to a directory elsewhere is walked under the link's name.
  TempDir other;
  other.write("o.vhd", "");
  ASSERT_EQ(::symlink(other.path().c_str(), (ws.path() / "hdl/ext").c_str()), 0);
  EXPECT_EQ(relative_to(ws.path(), *vhdl_design_sources_for_variant(ws.path(), std::nullopt)),
            (Paths{"hdl/a/x.vhd", "hdl/dangling.vhd", "hdl/ext/o.vhd"}));

  // `hdl` that is a file cannot be listed.
  TempDir broken;
  broken.write("hdl", "");
  auto err = vhdl_design_sources_for_variant(broken.path(), std::nullopt);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(),
            "File system error: Failed to read directory: Not a directory (os error 20)");
}

TEST(VhdlSources, FindWithExclusions) {
  TempDir dir;
  for (const char* f : {"a.vhd", "sim/tb.vhd", "rtl/sim/x.vhd", "rtl/y.vhd"}) dir.write(f, "");
  auto files = find_vhdl_files(dir.path(), true, {"**/sim/**", "[bad"});
  ASSERT_TRUE(files);
  Paths got = relative_to(dir.path(), *files);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (Paths{"a.vhd", "rtl/y.vhd"}));
  EXPECT_EQ(find_vhdl_files(dir.path(), false, {})->size(), 1u);
}

// The `src` entries of a path dependency, expanded together where they can share a walk, give
// the list that expanding them one by one and sorting gives: in path order, each file once, with
// `exclude` taken relative to each entry's own base.
TEST(VhdlSources, PathDependencySrcEntries) {
  TempDir dep;
  for (const char* f : {"rtl/a.vhd", "rtl/core/b.vhdl", "rtl/sim/t.vhd", "a-b.vhd", "a/x.vhd",
                        "top.vhd", "notes.txt", "sim/s.vhd", ".vhd"})
    dep.write(f, "");
  struct Case {
    std::vector<std::string> src;
    bool recursive;
    std::vector<std::string> exclude;
    Paths expected;
  };
  const Case cases[] = {
      {{"**/*.vhd", "**/*.vhdl"},
       false,
       {"**/sim/**"},
       {"a/x.vhd", "a-b.vhd", "rtl/a.vhd", "rtl/core/b.vhdl", "top.vhd"}},
      // Directories relative to themselves: `sim/**` leaves rtl/sim out; overlapping entries and
      // a file entry list each file once.
      {{"rtl", "top.vhd", "rtl/core", "rtl"},
       true,
       {"sim/**"},
       {"rtl/a.vhd", "rtl/core/b.vhdl", "top.vhd"}},
      {{"rtl"}, false, {}, {"rtl/a.vhd"}},
      {{"a*", "**/*.vhd"}, false, {"rtl/**", "sim/**"}, {"a/x.vhd", "a-b.vhd", "top.vhd"}},
  };
  for (const auto& c : cases) {
    Dependency d{.source = {PathSource{dep.path().string()}},
                 .src = c.src,
                 .recursive = c.recursive,
                 .exclude = c.exclude};
    auto files = enumerate_dep_vhdl_files(dep.path(), d);
    ASSERT_TRUE(files) << files.error().message();
    EXPECT_EQ(relative_to(dep.path(), *files), c.expected) << c.src[0];
  }
  // The first faulty entry is the one reported, even after entries that share a walk.
  Dependency bad{.source = {PathSource{dep.path().string()}},
                 .src = {"**/*.vhd", "[x", "\xff"},
                 .exclude = {}};
  dep.write("\xff/y.vhd", "");
  auto refused = enumerate_dep_vhdl_files(dep.path(), bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "File system error: Invalid glob pattern '" + (dep.path() / "[x").string() +
                "': Pattern syntax error near position " +
                std::to_string(dep.path().string().size() + 1) + ": invalid range pattern");
}

// A workspace with path and git dependencies: its own, a dependency's, a test one and a sim-only
// one; git ones live in a cache directory named by the lock.
class DependencySources : public ::testing::Test {
 protected:
  void SetUp() override {
    base_.write("ws/trov.toml", R"([workspace]
name = "w"
version = "0"
[dependencies]
axi-lite = { path = "../deps/axi", src = ["rtl"], recursive = true, exclude = ["**/sim/**"] }
single = { path = "../deps/single", src = ["top.vhd", "notes.txt"] }
globbed = { path = "../deps/globbed", src = ["hdl/*.vhdl", "missing/*.vhd"] }
simmy = { path = "../deps/simmy", src = ["."], sim_only = true }
remote = { repo = "https://example.com/r.git", branch = "main", src = ["hdl"] }
unlocked = { repo = "https://example.com/u.git", branch = "main", src = ["hdl"] }
[test-dependencies]
tester = { path = "../deps/tester", src = ["."] }
)");
    for (const char* f :
         {"axi/rtl/a.vhd", "axi/rtl/core/b.vhdl", "axi/rtl/sim/tb.vhd", "single/top.vhd",
          "single/notes.txt", "globbed/hdl/g.vhdl", "globbed/hdl/g.vhd", "simmy/s.vhd",
          "tester/t.vhd", "cache/remote-abc/r.vhd", "cache/remote-abc/x/r2.vhd",
          "simmy/inner/i.vhd"})
      base_.write(fs::path("deps") / f, "");
    // The sim-only dependency declares one of its own.
    base_.write("deps/simmy/trov.toml", R"([workspace]
name = "s"
version = "0"
[dependencies]
inner = { path = "inner", src = ["."] }
)");
    base_.write("ws/trov.lock", R"([dependencies.remote]
repo = "https://example.com/r.git"
branch = "main"
commit = "abc"
src = ["hdl"]
path = "remote-abc"
recursive = false
sim_only = false
submodules = false
exclude = []
)");
  }

  fs::path ws() const { return base_.path() / "ws"; }
  fs::path deps() const { return base_.path() / "deps"; }

  std::vector<std::pair<std::string, std::string>> sources(bool test, bool skip_sim) {
    ScopedEnv env("TROV_DEPS_DIR", (deps() / "cache").string());
    auto got = vhdl_dependency_sources_ext(ws(), test, skip_sim);
    EXPECT_TRUE(got) << got.error().message();
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& s : *got)
      out.emplace_back(s.library, s.path.lexically_normal().lexically_relative(deps()).string());
    return out;
  }

  TempDir base_;
};

TEST_F(DependencySources, LibrariesPathsAndFlags) {
  using L = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(sources(false, true), (L{{"axi_lite", "axi/rtl/a.vhd"},
                                     {"axi_lite", "axi/rtl/core/b.vhdl"},
                                     {"globbed", "globbed/hdl/g.vhdl"},
                                     {"remote", "cache/remote-abc/r.vhd"},
                                     {"remote", "cache/remote-abc/x/r2.vhd"},
                                     {"single", "single/top.vhd"}}));
  // With test and sim-only dependencies: the sim-only one and what only it declares come in.
  EXPECT_EQ(sources(true, false), (L{{"axi_lite", "axi/rtl/a.vhd"},
                                     {"axi_lite", "axi/rtl/core/b.vhdl"},
                                     {"globbed", "globbed/hdl/g.vhdl"},
                                     {"inner", "simmy/inner/i.vhd"},
                                     {"remote", "cache/remote-abc/r.vhd"},
                                     {"remote", "cache/remote-abc/x/r2.vhd"},
                                     {"simmy", "simmy/s.vhd"},
                                     {"single", "single/top.vhd"},
                                     {"tester", "tester/t.vhd"}}));
}

TEST_F(DependencySources, MissingCacheDirectoryIsAnError) {
  fs::remove_all(deps() / "cache/remote-abc");
  ScopedEnv env("TROV_DEPS_DIR", (deps() / "cache").string());
  auto got = vhdl_dependency_sources_ext(ws(), false, false);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "File system error: Failed to read directory: No such file or directory (os error 2)");
}

TEST(VhdlSources, BadDependencyGlobIsAnError) {
  TempDir ws;
  ws.write("trov.toml", R"([workspace]
name = "w"
version = "0"
[dependencies]
d = { path = "dep", src = ["x/***.vhd"] }
)");
  fs::create_directories(ws.path() / "dep");
  auto got = vhdl_dependency_sources_ext(ws.path(), false, false);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "File system error: Invalid glob pattern '" +
                                       (ws.path() / "dep/x/***.vhd").string() +
                                       "': Pattern syntax error near position " +
                                       std::to_string((ws.path() / "dep/x/").string().size() + 2) +
                                       ": wildcards are either regular `*` or recursive `**`");
}

}  // namespace
}  // namespace trov_lib
