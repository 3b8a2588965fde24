/*
 * Checks the fingerprints, path ordering, manifests and `corla` listings against real files in
 * temporary directories, and the pure path functions against literal paths. Expected fingerprints
 * are either fixed numbers, which pin the hash format, or come from calling fingerprint_paths on a
 * list written out by hand, which pins the choice of inputs. Within a test the steps build on each
 * other: files are added, changed or removed between checks, so their order matters. Error texts
 * are compared whole, including the operating system's error numbers.
 */
#include "trov-lib/checkpoint.hpp"

#include <gtest/gtest.h>

#include <tuple>

#include "trov-lib/path_order.hpp"
#include "trov-lib/testing/temp_dir.hpp"

namespace trov_lib {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

TEST(Fingerprint, KnownValues) {
  // No paths means nothing is fed, so the result is the FNV starting value, 0xcbf29ce484222325 in
  // decimal.
  EXPECT_EQ(fingerprint_paths("/w", {}), 14695981039346656037ULL);
  TempDir dir;
  dir.write("x", "abc");
  // A fixed number for path text "x", marker 0x01 and the hash of "abc". Changing the markers, the
  // byte order or the path text breaks it, and would also invalidate manifests already written.
  EXPECT_EQ(fingerprint_paths(dir.path(), {dir.path() / "x"}), 5345527110661657915ULL);
  // Both paths reduce to "missing" relative to their roots, so where the root lies does not affect
  // the result.
  EXPECT_EQ(fingerprint_paths(dir.path(), {dir.path() / "missing"}),
            fingerprint_paths("/w", {"/w/missing"}));
  // The fixed number for the unreadable case: "x" followed by 0x00 and no content hash.
  EXPECT_EQ(fingerprint_paths("/nonexistent-root", {"/nonexistent-root/x"}), 644252274336276709ULL);
  // A directory cannot be read: it counts like a missing file. Renaming changes the fingerprint.
  fs::create_directory(dir.path() / "d");
  EXPECT_EQ(fingerprint_paths(dir.path(), {dir.path() / "d"}), fingerprint_paths("/w", {"/w/d"}));
  dir.write("y", "abc");
  // Same content as "x" under another name, so only the path text can make the difference.
  EXPECT_NE(fingerprint_paths(dir.path(), {dir.path() / "y"}), 5345527110661657915ULL);
  // Duplicates are hashed again; order matters.
  EXPECT_NE(fingerprint_paths(dir.path(), {dir.path() / "x", dir.path() / "x"}),
            fingerprint_paths(dir.path(), {dir.path() / "x"}));
  EXPECT_NE(fingerprint_paths(dir.path(), {dir.path() / "x", dir.path() / "y"}),
            fingerprint_paths(dir.path(), {dir.path() / "y", dir.path() / "x"}));
}

TEST(PathOrder, ComponentWise) {
  std::vector<fs::path> paths = {"a-b", "a/b", "a", "a/b", "B", "a/a/z", "a//b"};
  sort_unique_paths(paths);
  // Comparing by component puts "a/b" before "a-b", because "a" is a prefix of "a-b"; a plain byte
  // comparison would reverse them, since '-' is below '/'. Seven paths become five: the second
  // "a/b" goes, and so does "a//b", which has the same components.
  EXPECT_EQ(paths, (std::vector<fs::path>{"B", "a", "a/a/z", "a/b", "a-b"}));
}

TEST(PathOrder, FastComparisonAgreesWithComponents) {
  // Every path of up to three pieces from a small alphabet that covers prefixes, separators,
  // "." components and absolute paths, compared every way.
  const char* pieces[] = {"", "a", "b", "a-b", "ab", ".", "/", "//", "a.", "A"};
  // Ten pieces in three positions give 1000 strings and a million ordered pairs. An empty first
  // piece makes the path absolute, and a "/" piece produces repeated separators.
  std::vector<std::string> paths;
  for (const char* x : pieces)
    for (const char* y : pieces)
      for (const char* z : pieces) paths.push_back(std::string(x) + "/" + y + z);
  for (const auto& a : paths)
    for (const auto& b : paths)
      ASSERT_EQ(compare_paths(a, b), compare_components(a, b)) << a << " <> " << b;
}

TEST(PathOrder, RelativeText) {
  // The root is matched by whole components, so "/wx/a" is not under "/w" and comes back
  // unchanged. Repeated and trailing separators vanish from the remainder, but a "." component
  // stays: "/w/./a" gives "./a".
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"/w", "/w/a/b", "a/b"}, {"/w", "/w", ""},     {"/w", "/wx/a", "/wx/a"},
      {"/w/", "/w/a", "a"},    {"/w", "/w//a", "a"}, {"/w", "/w/./a", "./a"},
      {"w", "w/a/", "a"},      {"/w", "x/a", "x/a"}, {"/w/./x", "/w/./x/y", "y"},
  };
  for (const auto& [root, path, want] : cases) EXPECT_EQ(relative_text(root, path), want) << path;
}

TEST(Manifest, PathAndStatusTexts) {
  EXPECT_EQ(checkpoint_manifest_path("/a/synth.dcp"), "/a/synth.dcp.manifest");
  EXPECT_EQ(checkpoint_manifest_path("x"), "x.manifest");
  // "/" and ".." have no file name to extend, so their manifest lies inside the directory.
  EXPECT_EQ(checkpoint_manifest_path("/"), "/.manifest");
  EXPECT_EQ(checkpoint_manifest_path("a/.."), "a/../.manifest");

  TempDir dir;
  const fs::path cp = dir.path() / "synth.dcp";
  // The next checks add one thing at a time: nothing on disk, then a checkpoint without a
  // manifest, then both.
  EXPECT_EQ(checkpoint_status(cp, 1).message(), "no checkpoint file");
  dir.write("synth.dcp", "bits");
  EXPECT_EQ(checkpoint_status(cp, 1).message(),
            "checkpoint present but never marked (no manifest)");
  ASSERT_TRUE(write_checkpoint_manifest_with_fingerprint(cp, 1));
  EXPECT_EQ(testing::read(dir.path() / "synth.dcp.manifest"), "1\n");
  EXPECT_TRUE(checkpoint_status(cp, 1).up_to_date());
  EXPECT_EQ(checkpoint_status(cp, 1).message(), "up to date");
  // The recorded 1 and the expected 255 are printed in hexadecimal, padded to 16 digits.
  EXPECT_EQ(checkpoint_status(cp, 255).message(),
            "sources changed (checkpoint 0000000000000001, now 00000000000000ff)");

  // `readable` means that the manifest reads as 42, the fingerprint asked for below. False covers
  // text that does not parse as well as text that parses to another number.
  struct Case {
    std::string manifest;
    bool readable;
  };
  // The accepted rows cover the sign, leading zeros and Unicode white space (U+00A0 and U+2003).
  // The two overflowing values are 2^64 and ten times that; both would wrap to 0 if the parser did
  // not check.
  const Case cases[] = {
      {"+42", true},
      {" \n42\n\t", true},
      {"\u00a042\u2003", true},
      {"0042", true},
      {"-42", false},
      {"4 2", false},
      {"", false},
      {"+", false},
      {"++42", false},
      {"42x", false},
      {"18446744073709551615", false /* parses, but is not 42 */},
      {"184467440737095516160", false},
      {"18446744073709551616", false},
  };
  for (const auto& c : cases) {
    dir.write("synth.dcp.manifest", c.manifest);
    auto status = checkpoint_status(cp, 42);
    if (c.readable) {
      EXPECT_TRUE(status.up_to_date()) << c.manifest;
    } else {
      EXPECT_FALSE(status.up_to_date()) << c.manifest;
    }
  }
  // The table cannot tell a parsed maximum from a refused one, as neither equals 42. These two
  // steps do: 2^64 - 1 is accepted and 2^64 is unreadable.
  dir.write("synth.dcp.manifest", "18446744073709551615");
  EXPECT_TRUE(checkpoint_status(cp, UINT64_MAX).up_to_date());
  dir.write("synth.dcp.manifest", "18446744073709551616");
  EXPECT_EQ(checkpoint_status(cp, 1).message(), "manifest unreadable");
  dir.write("synth.dcp.manifest", "-42");
  EXPECT_EQ(checkpoint_status(cp, 1).message(), "manifest unreadable");
  // The byte 0xff is not valid UTF-8, so reading the text fails before parsing starts and the
  // status is the one for a missing manifest.
  dir.write("synth.dcp.manifest", "4\xff");
  EXPECT_EQ(checkpoint_status(cp, 1).message(),
            "checkpoint present but never marked (no manifest)");

  // The parent directory is missing and is not created, so the write fails and the message names
  // the manifest, not the checkpoint.
  auto failed = write_checkpoint_manifest_with_fingerprint(dir.path() / "no-dir" / "x.dcp", 7);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "File system error: Failed to write checkpoint manifest " +
                                          (dir.path() / "no-dir" / "x.dcp.manifest").string() +
                                          ": No such file or directory (os error 2)");
}

TEST(CorlaFiles, WalkSkipsHiddenAndTargetAndFollowsLinks) {
  TempDir dir;
  const auto& root = dir.path();
  dir.write("ip/a.corla", "");
  dir.write("ip/sub/b.corla", "");
  dir.write("ip/sub/target/no.corla", "");
  dir.write("ip/.hidden/no.corla", "");
  // A leading dot excludes files as well as directories.
  dir.write("ip/.no.corla", "");
  // The extension is matched with case, and on the next line only the last extension counts.
  dir.write("ip/UP.CORLA", "");
  dir.write("ip/c.corla.txt", "");
  dir.write("target/no.corla", "");
  dir.write("top.corla", "");
  dir.write("elsewhere/linked.corla", "");
  // The linked directory lies outside `ip`, so its file can appear in the `ip` listing only if the
  // walk follows the link; it is then reported under the link's path.
  fs::create_directory_symlink(root / "elsewhere", root / "ip" / "link");
  // Has the right extension but points at nothing, so the regular-file check drops it.
  fs::create_symlink(root / "gone", root / "ip" / "dangling.corla");

  auto ip = list_ip_corla_files(root);
  ASSERT_TRUE(ip) << ip.error().message();
  EXPECT_EQ(*ip, (std::vector<fs::path>{root / "ip/a.corla", root / "ip/link/linked.corla",
                                        root / "ip/sub/b.corla"}));

  auto all = list_workspace_corla_files(root);
  ASSERT_TRUE(all);
  // The file in `elsewhere` counts twice, once under its own path and once through `ip/link`:
  // three from `ip` plus two makes five.
  EXPECT_EQ(all->size(), 5u);  // the ip ones, elsewhere/linked.corla, top.corla

  TempDir empty;
  EXPECT_TRUE(list_ip_corla_files(empty.path())->empty());
  // Unlike a missing `ip`, a missing workspace root is an error.
  auto missing_root = list_workspace_corla_files(empty.path() / "nope");
  ASSERT_FALSE(missing_root);
  EXPECT_EQ(missing_root.error().message(),
            "File system error: Failed to read workspace directory " +
                (empty.path() / "nope").string() + ": No such file or directory (os error 2)");
  // `ip` that exists but cannot be walked (it is a file).
  empty.write("ip", "not a directory");
  // The existence check lets a plain file through, so the error comes from trying to list it.
  auto not_dir = list_ip_corla_files(empty.path());
  ASSERT_FALSE(not_dir);
  EXPECT_EQ(not_dir.error().message(), "File system error: Failed to read workspace directory " +
                                           (empty.path() / "ip").string() +
                                           ": Not a directory (os error 20)");
}

TEST(Fingerprint, ProjectInputs) {
  TempDir dir;
  dir.write("trov.toml", "[workspace]\n");
  // Without `ip`, only trov.toml counts.
  EXPECT_EQ(*project_source_fingerprint(dir.path()),
            fingerprint_paths(dir.path(), {dir.path() / "trov.toml"}));
  // Written in reverse order, so that the match below depends on sorting and not on the order of
  // creation.
  dir.write("ip/z.corla", "z");
  dir.write("ip/a.corla", "a");
  EXPECT_EQ(*project_source_fingerprint(dir.path()),
            fingerprint_paths(dir.path(), {dir.path() / "ip/a.corla", dir.path() / "ip/z.corla",
                                           dir.path() / "trov.toml"}));
}

TEST(StageFingerprints, SynthesisInputs) {
  TempDir base;
  const fs::path ws = base.path() / "ws";
  // One dependency is ordinary and one is marked sim_only, so that the expected list can show
  // which of them synthesis counts.
  base.write("ws/trov.toml", R"([workspace]
name = "w"
version = "0"
[dependencies]
lib = { path = "../lib", src = ["."] }
sim = { path = "../sim", src = ["."], sim_only = true }
)");
  base.write("ws/hdl/top.vhd", "t");
  base.write("ws/target/ip/core/c.vhd", "c");
  base.write("ws/constraints/synth/s.xdc", "s");
  base.write("ws/constraints/place/p.xdc", "p");
  base.write("ws/m/x.corla", "x");
  base.write("lib/l.vhd", "l");
  base.write("sim/s.vhd", "s");
  // Left out on purpose are the placement constraint and the sim_only dependency's file. The
  // library path keeps its "../lib/." spelling because the path text itself is hashed. `trov.lock`
  // is listed although it does not exist yet, since it counts as unreadable.
  const std::vector<fs::path> expected = {
      ws / "../lib/./l.vhd", ws / "constraints/synth/s.xdc", ws / "hdl/top.vhd",
      ws / "m/x.corla",      ws / "target/ip/core/c.vhd",    ws / "trov.lock",
      ws / "trov.toml"};
  auto fp = synth_source_fingerprint(ws, std::nullopt);
  ASSERT_TRUE(fp) << fp.error().message();
  std::vector<fs::path> sorted = expected;
  sort_unique_paths(sorted);
  EXPECT_EQ(*fp, fingerprint_paths(ws, sorted));
  // Creating trov.lock changes it; so does renaming an input.
  base.write("ws/trov.lock", "");
  EXPECT_NE(*synth_source_fingerprint(ws, std::nullopt), *fp);
  fs::remove(ws / "trov.lock");
  fs::rename(ws / "hdl/top.vhd", ws / "hdl/top2.vhd");
  EXPECT_NE(*synth_source_fingerprint(ws, std::nullopt), *fp);
  fs::rename(ws / "hdl/top2.vhd", ws / "hdl/top.vhd");
  // Restoring the name restores the fingerprint, which shows that file times play no part.
  EXPECT_EQ(*synth_source_fingerprint(ws, std::nullopt), *fp);

  // A discovery error is the stage's error and nothing is written.
  fs::remove_all(ws / "target/ip");
  // A plain file where the IP directory should be makes that listing fail.
  base.write("ws/target/ip", "a file");
  const fs::path cp = ws / "synth.dcp";
  // False here means that the call returned an error, not that the checkpoint is stale. The
  // checkpoint does not exist either, but the fingerprint error comes first.
  EXPECT_FALSE(synth_checkpoint_status(ws, cp, std::nullopt));
  EXPECT_FALSE(write_synth_checkpoint_manifest(ws, cp, std::nullopt));
  EXPECT_FALSE(fs::exists(checkpoint_manifest_path(cp)));
}

TEST(StageFingerprints, ChainAndStatus) {
  TempDir dir;
  const fs::path ws = dir.path();
  dir.write("trov.toml", "[workspace]\nname = \"w\"\nversion = \"0\"\n");
  dir.write("hdl/top.vhd", "t");
  dir.write("constraints/place/p.xdc", "p");
  const fs::path synth = ws / "out/synth.dcp", place = ws / "out/place.dcp",
                 route = ws / "out/route.dcp";
  dir.write("out/synth.dcp", "s1");
  dir.write("out/place.dcp", "p1");
  dir.write("out/route.dcp", "r1");

  EXPECT_EQ(synth_checkpoint_status(ws, synth, std::nullopt)->message(),
            "checkpoint present but never marked (no manifest)");
  ASSERT_TRUE(write_synth_checkpoint_manifest(ws, synth, std::nullopt));
  EXPECT_TRUE(synth_checkpoint_status(ws, synth, std::nullopt)->up_to_date());
  // Placement has a checkpoint but no manifest yet, which counts as needing an update.
  EXPECT_TRUE(*place_needs_update(ws, place, synth));
  ASSERT_TRUE(write_place_checkpoint_manifest(ws, place, synth));
  // Routing hashes the bytes of place.dcp, not its manifest, so this records the state "p1".
  ASSERT_TRUE(write_route_checkpoint_manifest(ws, route, place));
  EXPECT_FALSE(*place_needs_update(ws, place, synth));
  EXPECT_FALSE(*route_needs_update(ws, route, place));
  // The list is already in path order, "constraints" before "out", so it can be hashed without
  // sorting.
  EXPECT_EQ(*place_source_fingerprint(ws, synth),
            fingerprint_paths(ws, {ws / "constraints/place/p.xdc", synth}));

  // A new synthesis result makes placement stale although its constraints did not change; the
  // routing checkpoint follows once placement is rewritten.
  dir.write("out/synth.dcp", "s2");
  EXPECT_TRUE(*place_needs_update(ws, place, synth));
  // Routing sees only place.dcp, which still holds "p1", so staleness does not skip a stage.
  EXPECT_FALSE(*route_needs_update(ws, route, place));
  dir.write("out/place.dcp", "p2");
  EXPECT_TRUE(*route_needs_update(ws, route, place));
  // A missing checkpoint is stale whatever its manifest says.
  fs::remove(route);
  EXPECT_TRUE(*route_needs_update(ws, route, place));
  // A constraints directory that cannot be listed is the stage's error.
  dir.write("constraints/route", "a file");
  // There is no dereference here, unlike the checks above: the expected holds an error, even
  // though the routing checkpoint is also missing.
  EXPECT_FALSE(route_needs_update(ws, route, place));
  EXPECT_FALSE(write_route_checkpoint_manifest(ws, route, place));
}

}  // namespace
}  // namespace trov_lib
