// File: trov-corla/src_path_test.cpp
#include "trov-corla/src_path.hpp"

#include <gtest/gtest.h>

#include "trov-corla/internal/test_support.hpp"

namespace trov_corla::src_path {
namespace {

using test::TempDir;

// Checks path classification, resolution and the resolver builders, the resolution part against
// real files in a temporary directory. gtest makes a new fixture object for each test, and SetUp
// writes the tree and registers two dependencies before the test body runs. The tree covers a file
// found by its added extension, directories with and without a module file, and dependencies of
// both layouts. Failed lookups are compared by candidate path and by message text, so a change in
// wording breaks these tests too.
TEST(SrcPathClassify, DecidedByTheFirstCharacter) {
  using D = ClassifiedPath::Dependency;
  EXPECT_EQ(classify("@dep/x/y.corla"), (ClassifiedPath{D{"dep", "x/y.corla"}}));
  EXPECT_EQ(classify("@dep"), (ClassifiedPath{D{"dep", ""}}));
  EXPECT_EQ(classify("@dep/"), (ClassifiedPath{D{"dep", ""}}));
  EXPECT_EQ(classify("@"), (ClassifiedPath{D{"", ""}}));
  EXPECT_EQ(classify("/abs/x"), ClassifiedPath{ClassifiedPath::Absolute{}});
  EXPECT_EQ(classify("lib/x"), ClassifiedPath{ClassifiedPath::Relative{}});
  EXPECT_EQ(classify("./@x"), ClassifiedPath{ClassifiedPath::Relative{}});
  EXPECT_EQ(classify(""), ClassifiedPath{ClassifiedPath::Relative{}});
}

class SrcPathResolve : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp.write("proj/lib/util.corla", "");
    // There is no `proj/lib/pkg.corla`, so `lib/pkg` has to reach the directory step.
    tmp.write("proj/lib/pkg/module.corla", "");
    tmp.write("proj/wrap.tcl", "");
    // A directory without `module.corla` makes the lookup fail in its last step.
    std::filesystem::create_directories(tmp / "proj/emptydir");
    tmp.write("deps/flat/module.corla", "");
    // `@nested` becomes `deps/nested/module`; no `module.corla` lies beside it, so the file inside
    // that directory is found.
    tmp.write("deps/nested/module/module.corla", "");
    resolver =
        Resolver().with_dep("flat", tmp / "deps/flat").with_dep("nested", tmp / "deps/nested");
  }

  // Resolves as if the importing file lay in `proj`, so relative paths in the tables start there.
  std::expected<std::filesystem::path, ResolveError> resolve(std::string_view path) const {
    return resolver.resolve(tmp / "proj", path);
  }

  TempDir tmp;
  Resolver resolver;
};

TEST_F(SrcPathResolve, FindsFilesDirectoriesAndDependencies) {
  const struct {
    std::string_view src;
    std::string expected;
  } cases[] = {
      {"lib/util", "proj/lib/util.corla"},
      {"lib/util.corla", "proj/lib/util.corla"},
      {"lib/pkg", "proj/lib/pkg/module.corla"},
      {"lib/pkg/", "proj/lib/pkg/module.corla"},
      {"wrap.tcl", "proj/wrap.tcl"},
      {"./lib/../lib/util", "proj/lib/util.corla"},
      {"@flat", "deps/flat/module.corla"},
      {"@flat/", "deps/flat/module.corla"},
      {"@nested", "deps/nested/module/module.corla"},
      {"@nested/", "deps/nested/module/module.corla"},
  };
  for (const auto& c : cases) {
    auto got = resolve(c.src);
    // Ends the test before `*got` is read. The streamed text is evaluated only on failure, when
    // error() may be called.
    ASSERT_TRUE(got.has_value()) << c.src << ": " << got.error().message();
    // The result is canonical, so this equality needs a temporary directory whose own path holds
    // no symbolic links.
    EXPECT_EQ(*got, tmp / c.expected) << c.src;
  }
  // An absolute path ignores the importing directory but still gets `.corla` added.
  auto absolute = resolve((tmp / "proj/lib/util").string());
  ASSERT_TRUE(absolute.has_value());
  EXPECT_EQ(*absolute, tmp / "proj/lib/util.corla");
}

TEST_F(SrcPathResolve, ReportsTheLastCandidateTried) {
  const struct {
    std::string_view src;
    std::string candidate;
  } cases[] = {
      // An extension is never added to a path that has one.
      {"wrap.corla.tcl", "proj/wrap.corla.tcl"},
      {"wrap", "proj/wrap.corla"},
      {"emptydir", "proj/emptydir/module.corla"},
      {"missing/deeper", "proj/missing/deeper.corla"},
  };
  for (const auto& c : cases) {
    auto got = resolve(c.src);
    ASSERT_FALSE(got.has_value()) << c.src;
    EXPECT_EQ(got.error(), ResolveError{ResolveError::NotFound{tmp / c.candidate}}) << c.src;
    EXPECT_EQ(got.error().message(),
              "imported file does not exist: " + (tmp / c.candidate).string());
  }
}

TEST_F(SrcPathResolve, UnknownDependencyNamesTheImport) {
  auto with_rel = resolve("@nope/x");
  ASSERT_FALSE(with_rel.has_value());
  EXPECT_EQ(with_rel.error().message(),
            "unknown dependency `nope` in `src @nope/x`; add a `[dependencies.nope]` entry to your "
            "workspace's "
            "trov.toml or run `trov add` to fetch it");
  auto bare = resolve("@nope");
  ASSERT_FALSE(bare.has_value());
  EXPECT_EQ(bare.error().message(),
            "unknown dependency `nope` in `src @nope`; add a `[dependencies.nope]` entry to your "
            "workspace's "
            "trov.toml or run `trov add` to fetch it");
}

TEST_F(SrcPathResolve, FoundPathsAreCanonical) {
  // The candidate `proj/alias/util.corla` exists only through the link, and the result must name
  // the file under `proj/lib`.
  std::filesystem::create_directory_symlink(tmp / "proj/lib", tmp / "proj/alias");
  auto got = resolve("alias/util");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, tmp / "proj/lib/util.corla");
}

TEST(SrcPathResolver, WithDepReplacesAndWithDepIfAbsentKeeps) {
  // base is const, so the calls below pick the const& overloads and work on copies.
  const Resolver base = Resolver().with_dep("a", "/one");
  EXPECT_EQ(base.with_dep("a", "/two").deps().at("a"), "/two");
  EXPECT_EQ(base.with_dep_if_absent("a", "/two").deps().at("a"), "/one");
  EXPECT_EQ(base.with_dep_if_absent("b", "/two").deps().at("b"), "/two");
  // Mapping `b` above went into a copy, so base still has its single entry.
  EXPECT_EQ(base.deps().size(), 1u);
}

}  // namespace
}  // namespace trov_corla::src_path
