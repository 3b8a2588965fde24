/*
 * Runs the Vivado project directory functions against real temporary workspaces and checks both
 * the returned values and what is left on disk. The fixture supplies a small workspace with a
 * configuration file and one IP source. Each test then puts files, links or a manifest in place
 * before it calls the preparation, the staleness check or the legacy cleanup. A project counts as
 * configured here once its project file exists and the manifest was written after it. Several
 * tests place files in a second temporary directory behind a symbolic link, to prove that removal
 * stays inside the workspace.
 */
#include "trov-lib/project_dir.hpp"

#include <gtest/gtest.h>

#include "trov-lib/checkpoint.hpp"
#include "trov-lib/testing/temp_dir.hpp"

namespace trov_lib {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

class ProjectDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both files feed the project fingerprint, which is why the staleness test can change the
    // version here or add a file under `ip` to make a project stale.
    ws_.write("trov.toml", "[workspace]\nname = \"a\"\nversion = \"1\"\n");
    ws_.write("ip/clk.corla", "ip clk");
  }
  const fs::path& root() const { return ws_.path(); }
  fs::path dir() const { return trov_project_dir(root()); }

  // What Vivado and the shim do for a configured project.
  void make_configured_project(const std::string& name) {
    // The project path is absolute, so it is made relative to the root, the form the other writes
    // into the workspace use.
    ws_.write(fs::relative(trov_project_xpr(dir(), name), root()), "<xpr/>");
    // The manifest captures the fingerprint as of this call, so inputs changed afterwards make the
    // project stale. A failed assertion in this helper leaves only the helper, not the calling
    // test.
    ASSERT_TRUE(write_project_manifest(root(), dir(), name));
  }

  TempDir ws_;
};

TEST_F(ProjectDir, Paths) {
  EXPECT_EQ(trov_project_dir("/w"), "/w/target/trov-project");
  EXPECT_EQ(trov_project_xpr("/w/target/trov-project", "top"),
            "/w/target/trov-project/top/top.xpr");
  // The suffix is appended to the whole file name, so `.xpr` stays part of the manifest's name.
  EXPECT_EQ(checkpoint_manifest_path(trov_project_xpr("/p", "top")), "/p/top/top.xpr.manifest");
}

TEST_F(ProjectDir, FreshPreparationCreatesTheDirectory) {
  auto prepared = prepare_trov_project_dir(root(), "a");
  ASSERT_TRUE(prepared) << prepared.error().message();
  EXPECT_EQ(prepared->dir, dir());
  // Nothing existed to remove, so no wipe is reported even though no up-to-date project was there.
  EXPECT_EQ(prepared->wiped, std::nullopt);
  EXPECT_EQ(prepared->legacy_ip_cache_removed, 0u);
  EXPECT_TRUE(fs::is_directory(dir()));
}

TEST_F(ProjectDir, UpToDateIsKeptAndAnotherNameWipesEverything) {
  make_configured_project("a");
  // Comparing the expected object with a bool also fails when it holds an error, so no separate
  // success check is needed.
  EXPECT_EQ(project_needs_wipe(root(), dir(), "a"), false);
  auto again = prepare_trov_project_dir(root(), "a");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->wiped, std::nullopt);
  EXPECT_EQ(testing::read(trov_project_xpr(dir(), "a")), "<xpr/>");

  // There is no project file for `b`, so the directory is stale for that name, although `a` is
  // still up to date.
  auto other = prepare_trov_project_dir(root(), "b");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->wiped, dir());
  EXPECT_TRUE(fs::is_directory(dir()));
  // An empty directory shows that the folder of `a` went too and that preparation itself puts no
  // project file in place.
  EXPECT_TRUE(fs::is_empty(dir()));
}

TEST_F(ProjectDir, StalenessFollowsProjectInputsOnly) {
  make_configured_project("a");
  // Design sources are outside the fingerprint, so editing HDL must not cost the user a configured
  // project.
  ws_.write("hdl/top.vhd", "entity top is end;");
  EXPECT_EQ(project_needs_wipe(root(), dir(), "a"), false);
  ws_.write("trov.toml", "[workspace]\nname = \"a\"\nversion = \"2\"\n");
  EXPECT_EQ(project_needs_wipe(root(), dir(), "a"), true);
  // Recording the manifest again accepts version 2 as the new baseline, so the next stale answer
  // can come only from the added IP file.
  ASSERT_TRUE(write_project_manifest(root(), dir(), "a"));
  ws_.write("ip/new.corla", "");
  EXPECT_EQ(project_needs_wipe(root(), dir(), "a"), true);

  // A lost manifest is stale too, and the wipe takes the whole directory.
  ASSERT_TRUE(write_project_manifest(root(), dir(), "a"));
  // The project file itself stays, so only the missing manifest can trigger the wipe.
  fs::remove(checkpoint_manifest_path(trov_project_xpr(dir(), "a")));
  auto prepared = prepare_trov_project_dir(root(), "a");
  ASSERT_TRUE(prepared);
  EXPECT_EQ(prepared->wiped, dir());
  EXPECT_FALSE(fs::exists(trov_project_xpr(dir(), "a")));
}

TEST_F(ProjectDir, WipeDoesNotFollowLinks) {
  TempDir outside;
  outside.write("keep/precious.txt", "x");
  // A project file without a manifest is stale, which forces the wipe. This write also creates the
  // folder that the link is placed in.
  ws_.write("target/trov-project/a/a.xpr", "");
  fs::create_directory_symlink(outside.path() / "keep", dir() / "a" / "link");
  auto prepared = prepare_trov_project_dir(root(), "a");
  ASSERT_TRUE(prepared) << prepared.error().message();
  EXPECT_EQ(prepared->wiped, dir());
  EXPECT_EQ(testing::read(outside.path() / "keep/precious.txt"), "x");
}

// A `target` that is a symbolic link is not removed through: the stale wipe fails with an Io
// error and the legacy entries behind it are not counted, and nothing outside the workspace goes.
TEST_F(ProjectDir, StaleDirectoryBehindALinkedTargetIsAnIoError) {
  TempDir outside;
  // The directory seen through the link holds no project `a`, so preparation finds it stale and
  // has to attempt the wipe.
  outside.write("trov-project/other/other.xpr", "x");
  outside.write("ip/bd/design.bd", "x");
  fs::create_directory_symlink(outside.path(), root() / "target");
  EXPECT_EQ(cleanup_legacy_ip_cache(root()), 0u);
  auto prepared = prepare_trov_project_dir(root(), "a");
  ASSERT_FALSE(prepared);
  EXPECT_TRUE(prepared.error().is<trov_core::TrovError::Io>());
  EXPECT_TRUE(prepared.error().message().starts_with("IO error: ")) << prepared.error().message();
  EXPECT_EQ(testing::read(outside.path() / "trov-project/other/other.xpr"), "x");
  EXPECT_EQ(testing::read(outside.path() / "ip/bd/design.bd"), "x");
}

TEST_F(ProjectDir, LegacyIpCacheCleanup) {
  TempDir outside;
  outside.write("cache/kept.txt", "x");
  ws_.write("target/ip/bd/design.bd", "");
  ws_.write("target/ip/.ip-cache.manifest", "1\n");
  ws_.write("target/ip/other/keep.xci", "");
  ws_.write("target/ip/keep.txt", "");
  // Two of the four legacy names exist, `bd` and `.ip-cache.manifest`. Entries are matched by name
  // directly under `target/ip`, so `other/keep.xci` survives despite its extension.
  EXPECT_EQ(cleanup_legacy_ip_cache(root()), 2u);
  EXPECT_FALSE(fs::exists(root() / "target/ip/bd"));
  EXPECT_FALSE(fs::exists(root() / "target/ip/.ip-cache.manifest"));
  EXPECT_TRUE(fs::exists(root() / "target/ip/other/keep.xci"));
  EXPECT_TRUE(fs::exists(root() / "target/ip/keep.txt"));

  // A link is removed, its target stays; a dangling link counts as absent.
  fs::create_directory_symlink(outside.path() / "cache", root() / "target/ip/.ip-cache");
  fs::create_symlink(outside.path() / "gone", root() / "target/ip/xci");
  auto prepared = prepare_trov_project_dir(root(), "a");
  ASSERT_TRUE(prepared);
  // Only the `.ip-cache` link is counted. The dangling `xci` link adds nothing, and the two
  // earlier entries were already gone.
  EXPECT_EQ(prepared->legacy_ip_cache_removed, 1u);
  // The status is read without following the link, since a link left dangling would otherwise look
  // absent.
  EXPECT_FALSE(fs::exists(fs::symlink_status(root() / "target/ip/.ip-cache")));
  EXPECT_EQ(testing::read(outside.path() / "cache/kept.txt"), "x");

  TempDir bare;
  EXPECT_EQ(cleanup_legacy_ip_cache(bare.path()), 0u);
}

TEST_F(ProjectDir, Refusals) {
  using namespace std::string_view_literals;
  // The literals carry their length, so the last name keeps its embedded NUL and is three
  // characters long. As a plain C string it would end after `a` and pass as a valid name.
  for (std::string_view name : {""sv, "."sv, ".."sv, "a/b"sv, "/abs"sv, "a\0b"sv}) {
    const std::string text = "Configuration error: project name " + [&] {
      std::string q = "\"";
      for (char c : name) q += c == '\0' ? std::string("\\0") : std::string(1, c);
      return q + "\"";
    }() + " is not a single path component";
    auto prepared = prepare_trov_project_dir(root(), name);
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error().message(), text);
    EXPECT_EQ(write_project_manifest(root(), dir(), name).error().message(), text);
    EXPECT_EQ(project_needs_wipe(root(), dir(), name).error().message(), text);
  }
  // A bad name is refused before anything is created, so no `target` appears after all these
  // calls.
  EXPECT_FALSE(fs::exists(root() / "target"));

  // The directory cannot be created when `target` is a file.
  ws_.write("target", "a file");
  auto blocked = prepare_trov_project_dir(root(), "a");
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().is<trov_core::TrovError::Io>());
  EXPECT_TRUE(blocked.error().message().starts_with("IO error: ")) << blocked.error().message();
  // The file has to go, because the next step needs `target` as a directory.
  fs::remove(root() / "target");

  // An `ip` that cannot be walked fails all three, after the legacy cleanup ran.
  ws_.write("target/ip/xci", "");
  // The fixture created `ip` as a directory, which must be removed before a plain file can take
  // its name.
  fs::remove_all(root() / "ip");
  ws_.write("ip", "a file");
  const std::string walk = "File system error: Failed to read workspace directory " +
                           (root() / "ip").string() + ": Not a directory (os error 20)";
  auto failed = prepare_trov_project_dir(root(), "a");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), walk);
  // The cleanup is not undone when the fingerprint fails afterwards, so the legacy entry is gone
  // although preparation returned an error.
  EXPECT_FALSE(fs::exists(root() / "target/ip/xci"));
  EXPECT_EQ(write_project_manifest(root(), dir(), "a").error().message(), walk);
  EXPECT_EQ(project_needs_wipe(root(), dir(), "a").error().message(), walk);
}

}  // namespace
}  // namespace trov_lib
