// File: tree-sync/tree_test.cpp
#include "tree-sync/tree.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <functional>
#include <map>

#include "platform/fs/test_tree.hpp"
#include "platform/testing/ci.hpp"
#include "tree-sync/digest.hpp"

namespace trov_sync::tree {
namespace {

using platform::fs::testing::mode_of;
using platform::fs::testing::read_file;
using platform::fs::testing::TempDir;
using platform::fs::testing::write_file;
using trov_api_types_versions::v1::FileEntry;
namespace fs = std::filesystem;

FileEntry entry(std::string path, std::string_view content, bool executable = false) {
  return FileEntry{
      .path = std::move(path), .digest = digest_bytes(content), .executable = executable};
}

// Everything below a directory, links shown as links: the picture a test compares before and after.
std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> out;
  if (!fs::exists(dir)) return out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string rel = fs::relative(it->path(), dir).string();
    if (it->is_symlink()) {
      out[rel] = "-> " + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      out[rel] = "<dir>";
    } else {
      out[rel] =
          read_file(it->path().string()) + " mode " + std::to_string(mode_of(it->path().string()));
    }
  }
  return out;
}

class TreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_umask_ = ::umask(022);
    fs::create_directories(root_);
  }
  void TearDown() override { ::umask(old_umask_); }

  // Puts content into the store as the client's blob upload would.
  void upload(std::string_view content) { ASSERT_TRUE(store_.put(digest_bytes(content), content)); }

  CommitResult commit(TreeManifest m) {
    auto r = apply(root_, store_, std::move(m));
    EXPECT_TRUE(r) << (r ? "" : platform::report(r.error()));
    return r ? *r : CommitResult{};
  }

  ApplyError commit_error(TreeManifest m) {
    auto r = apply(root_, store_, std::move(m));
    EXPECT_FALSE(r);
    return r ? ApplyError::unsafe_path("") : r.error();
  }

  std::vector<Digest> plan(const TreeManifest& m) {
    auto r = missing(root_, store_, m);
    EXPECT_TRUE(r) << (r ? "" : platform::report(r.error()));
    return r ? *r : std::vector<Digest>{};
  }

  // Synchronizes a client directory the way a client does: plan, upload what is missing, commit.
  CommitResult sync_from(const std::string& client) {
    auto scanned = scan::scan(client);
    EXPECT_TRUE(scanned);
    TreeManifest m{*scanned};
    for (const Digest& d : plan(m)) {
      for (const FileEntry& e : m.entries) {
        if (e.digest == d) {
          upload(read_file(client + "/" + e.path));
          break;
        }
      }
    }
    return commit(m);
  }

  mode_t old_umask_ = 0;
  TempDir tmp_;
  std::string root_ = tmp_ / "root";
  store::Store store_{tmp_ / "store"};
};

CommitResult counts(std::uint64_t c, std::uint64_t u, std::uint64_t d, std::uint64_t n) {
  return CommitResult{.created = c, .updated = u, .deleted = d, .unchanged = n};
}

TEST_F(TreeTest, SynchronizesAClientTreeAndASecondSyncIsANoOp) {
  const std::string client = tmp_ / "client";
  write_file(client + "/src/main.vhd", "entity main");
  write_file(client + "/src/deep/er/pkg.vhd", "package pkg");
  write_file(client + "/run.sh", "#!/bin/sh", 0755);
  write_file(client + "/.gitignore", "*.log\n");
  write_file(client + "/copy-of-main.vhd", "entity main");
  write_file(client + "/empty", "");
  EXPECT_EQ(sync_from(client), counts(6, 0, 0, 0));
  auto left = scan::scan(client);
  auto right = scan::scan(root_);
  ASSERT_TRUE(left && right);
  EXPECT_EQ(*left, *right);
  EXPECT_EQ(mode_of(root_ + "/run.sh"), 0755);
  EXPECT_EQ(mode_of(root_ + "/src/main.vhd"), 0644);

  struct stat before;
  ::stat((root_ + "/src/main.vhd").c_str(), &before);
  EXPECT_TRUE(plan(TreeManifest{*left}).empty());
  EXPECT_EQ(commit(TreeManifest{*left}), counts(0, 0, 0, 6));
  struct stat after;
  ::stat((root_ + "/src/main.vhd").c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino);  // unchanged files are not rewritten
}

TEST_F(TreeTest, ModesAreExactWhateverTheUmask) {
  ::umask(077);
  upload("x");
  EXPECT_EQ(commit({{entry("x", "x", true), entry("y", "x", false)}}), counts(2, 0, 0, 0));
  EXPECT_EQ(mode_of(root_ + "/x"), 0755);
  EXPECT_EQ(mode_of(root_ + "/y"), 0644);
  // Only the executable flag differs: updated, rewritten with the other mode.
  EXPECT_EQ(commit({{entry("x", "x", false), entry("y", "x", true)}}), counts(0, 2, 0, 0));
  EXPECT_EQ(mode_of(root_ + "/x"), 0644);
  EXPECT_EQ(mode_of(root_ + "/y"), 0755);
}

TEST_F(TreeTest, ExecutableFileWithOtherExecuteBitsIsUnchanged) {
  write_file(root_ + "/tool", "bin", 0700);
  EXPECT_EQ(commit({{entry("tool", "bin", true)}}), counts(0, 0, 0, 1));
  EXPECT_EQ(mode_of(root_ + "/tool"), 0700);
}

TEST_F(TreeTest, UnsafePathsAreRefusedBeforeAnythingChanges) {
  const char* unsafe[] = {"",      "/a",     "a\\b", "c:x", "a:b", "\xC3\xA9:x", "a//b",
                          "a/./b", "a/../b", "a/.",  "..",  ".",   "a/",         "x\0y"};
  const char* safe[] = {"..a", "a..", ".hidden", "ab:c", "a/b:c", "\xC3\xA9x:"};
  for (const char* p : safe) EXPECT_TRUE(is_safe_path(p)) << p;
  write_file(root_ + "/old", "old");
  upload("new");
  for (std::string p : unsafe) {
    if (p == "x") p = std::string("x\0y", 3);
    EXPECT_FALSE(is_safe_path(p)) << p;
    const auto e = commit_error({{entry("first", "new"), entry(p, "new"), entry("old", "new")}});
    EXPECT_EQ(e.kind, ApplyError::Kind::UnsafePath);
    EXPECT_EQ(e.path, p);
    EXPECT_EQ(e.message(), "'" + p + "' is not a path a manifest may name");
  }
  EXPECT_FALSE(fs::exists(root_ + "/first"));
  EXPECT_EQ(read_file(root_ + "/old"), "old");
  // The NUL case proper (the table above holds it cut at the NUL).
  EXPECT_FALSE(is_safe_path(std::string("x\0y", 3)));
}

TEST_F(TreeTest, EmptyManifestDeletesScannedFilesAndPrunes) {
  write_file(root_ + "/a", "1");
  write_file(root_ + "/d/e/b", "2");
  write_file(root_ + "/d/c", "3");
  write_file(root_ + "/target/keep.bit", "t");
  write_file(root_ + "/sub/.git/HEAD", "g");
  write_file(root_ + "/.ignore", "*.log\n");
  std::filesystem::remove(root_ + "/.ignore");
  write_file(root_ + "/logs/x.log", "l");
  write_file(root_ + "/logs/.gitignore", "*.log\n");
  EXPECT_EQ(commit({{entry("logs/.gitignore", "*.log\n")}}), counts(0, 0, 3, 1));
  EXPECT_EQ(snapshot(root_), (std::map<std::string, std::string>{
                                 {"logs", "<dir>"},
                                 {"logs/.gitignore", "*.log\n mode 420"},
                                 {"logs/x.log", "l mode 420"},
                                 {"sub", "<dir>"},
                                 {"sub/.git", "<dir>"},
                                 {"sub/.git/HEAD", "g mode 420"},
                                 {"target", "<dir>"},
                                 {"target/keep.bit", "t mode 420"},
                             }));
  EXPECT_TRUE(fs::is_directory(root_));
}

TEST_F(TreeTest, PrunesOnlyWhenSomethingWasDeleted) {
  fs::create_directories(root_ + "/empty/inner");
  upload("x");
  EXPECT_EQ(commit({{entry("x", "x")}}), counts(1, 0, 0, 0));
  EXPECT_TRUE(fs::is_directory(root_ + "/empty/inner"));
  EXPECT_EQ(commit({{entry("y", "x")}}), counts(1, 0, 1, 0));
  EXPECT_FALSE(fs::exists(root_ + "/empty"));
}

TEST_F(TreeTest, EntriesTheScanNeverSeesAreWrittenEveryTimeAndNeverDeleted) {
  write_file(root_ + "/.gitignore", "*.o\n");
  upload("obj");
  upload("bit");
  upload("*.o\n");
  const TreeManifest m{{entry(".gitignore", "*.o\n"), entry("a.o", "obj"),
                        entry("target/x.bit", "bit"), entry(".git/config", "obj")}};
  EXPECT_EQ(commit(m), counts(3, 0, 0, 1));
  EXPECT_EQ(commit(m), counts(3, 0, 0, 1));
  EXPECT_EQ(commit({{entry(".gitignore", "*.o\n")}}), counts(0, 0, 0, 1));
  EXPECT_EQ(read_file(root_ + "/a.o"), "obj");
  EXPECT_EQ(read_file(root_ + "/target/x.bit"), "bit");
}

TEST_F(TreeTest, SwappedContentsNeedNoUploadAndEndSwapped) {
  write_file(root_ + "/a", "content of a");
  write_file(root_ + "/b", "content of b");
  const TreeManifest m{{entry("a", "content of b"), entry("b", "content of a")}};
  EXPECT_TRUE(plan(m).empty());
  EXPECT_EQ(commit(m), counts(0, 2, 0, 0));
  EXPECT_EQ(read_file(root_ + "/a"), "content of b");
  EXPECT_EQ(read_file(root_ + "/b"), "content of a");
}

TEST_F(TreeTest, RenamesAndDirectoryMovesNeedNoUpload) {
  write_file(root_ + "/old/one.vhd", "1");
  write_file(root_ + "/old/sub/two.vhd", "2");
  write_file(root_ + "/file.txt", "f");
  const TreeManifest m{
      {entry("new/one.vhd", "1"), entry("new/sub/two.vhd", "2"), entry("renamed.txt", "f")}};
  EXPECT_TRUE(plan(m).empty());
  EXPECT_EQ(commit(m), counts(3, 0, 3, 0));
  EXPECT_FALSE(fs::exists(root_ + "/old"));
  EXPECT_EQ(read_file(root_ + "/new/sub/two.vhd"), "2");
}

TEST_F(TreeTest, RepeatedPathAppliesBothEntriesInOrder) {
  upload("first");
  upload("second");
  EXPECT_EQ(commit({{entry("p", "first", false), entry("p", "second", true)}}), counts(2, 0, 0, 0));
  EXPECT_EQ(read_file(root_ + "/p"), "second");
  EXPECT_EQ(mode_of(root_ + "/p"), 0755);
}

// A path named twice is settled by its later entry in plan and commit alike: the earlier entry's
// content is never asked for, and committing the same manifest again finds the tree as it is.
TEST_F(TreeTest, RepeatedPathSettlesOnTheLaterEntry) {
  upload("second");
  const TreeManifest twice{{entry("b", "other"), entry("p", "first", false), entry("a", "x"),
                            entry("p", "second", true)}};
  upload("other");
  upload("x");
  EXPECT_EQ(plan(twice), std::vector<Digest>{});
  EXPECT_EQ(commit(twice), counts(4, 0, 0, 0));
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(plan(twice), std::vector<Digest>{}) << round;
    EXPECT_EQ(commit(twice), counts(0, 0, 0, 4)) << round;
    EXPECT_EQ(read_file(root_ + "/p"), "second") << round;
    EXPECT_EQ(mode_of(root_ + "/p"), 0755) << round;
  }
  // The earlier entry's content is asked for only where it is the last entry of its path.
  const TreeManifest reversed{{entry("p", "second", true), entry("p", "first", false)}};
  EXPECT_EQ(plan(reversed), std::vector<Digest>{digest_bytes("first")});
}

TEST_F(TreeTest, FileAndDirectoryTradingPlacesFail) {
  upload("x");
  upload("y");
  // A directory the manifest needs both as itself (for a file below it) and as a file stays, and
  // the commit is refused.
  write_file(root_ + "/dir/inner/y", "y");
  auto e = commit_error({{entry("dir/inner/y", "y"), entry("dir", "x")}});
  EXPECT_EQ(e.kind, ApplyError::Kind::Remove);
  EXPECT_EQ(e.message(), "removing " + root_ + "/dir");
  EXPECT_EQ(e.code(), std::errc::is_a_directory);
  e = commit_error({{entry("dir", "x"), entry("dir/other", "y")}});
  EXPECT_EQ(e.message(), "removing " + root_ + "/dir");
  EXPECT_EQ(read_file(root_ + "/dir/inner/y"), "y");

  // A path the manifest names as a file cannot make room for a directory the manifest also needs
  // there: the directory is refused and the file stays.
  write_file(root_ + "/file", "f");
  upload("f");
  e = commit_error({{entry("file", "f"), entry("file/sub/x", "x")}});
  EXPECT_EQ(e.kind, ApplyError::Kind::CreateDir);
  EXPECT_EQ(e.message(), "creating " + root_ + "/file");
  EXPECT_EQ(e.code(), std::errc::file_exists);
  e = commit_error({{entry("file/x", "x"), entry("file", "f")}});
  EXPECT_EQ(e.path, root_ + "/file");
  EXPECT_EQ(e.code(), std::errc::file_exists);
  EXPECT_EQ(read_file(root_ + "/file"), "f");  // not deleted before the failure

  // After a clear the same manifests go through.
  ASSERT_TRUE(clear(root_, store_));
  upload("x");
  EXPECT_EQ(commit({{entry("file/x", "x"), entry("dir", "x")}}), counts(2, 0, 0, 0));
}

// A directory standing where the manifest now needs a file (a file made of what was a directory)
// goes with everything below it: content the manifest still wants from inside is kept in the store
// first, the scanned files count as deleted, and so does, reported by its path, everything the scan
// left out (an ignored file, a link, the build output); nothing outside moves, and the next commit
// finds everything unchanged.
TEST_F(TreeTest, ADirectoryWhereAFileIsNeededMakesRoomForIt) {
  const std::string outside = tmp_ / "outside";
  write_file(outside + "/keep", "precious");
  const auto before = snapshot(outside);
  const std::string ignore = "*.o\n";
  write_file(root_ + "/.gitignore", ignore);
  write_file(root_ + "/hdl/a.vhd/inner.vhd", "inner");
  write_file(root_ + "/hdl/a.vhd/deep/moves.vhd", "held only here");
  write_file(root_ + "/hdl/a.vhd/gen.o", "ignored");
  write_file(root_ + "/hdl/a.vhd/target/out.bit", "build output");
  ASSERT_EQ(::symlink(outside.c_str(), (root_ + "/hdl/a.vhd/out").c_str()), 0);
  write_file(root_ + "/hdl/b.vhd", "b");

  upload("now a file");
  const TreeManifest wanted{{entry(".gitignore", ignore), entry("hdl/a.vhd", "now a file"),
                             entry("hdl/b.vhd", "b"), entry("moved/moves.vhd", "held only here")}};
  EXPECT_EQ(plan(wanted), std::vector<Digest>{});
  std::vector<std::string> reported;
  auto r = apply(root_, store_, wanted, [&](const std::string& path) { reported.push_back(path); });
  ASSERT_TRUE(r) << platform::report(r.error());
  EXPECT_EQ(*r, counts(2, 0, 5, 2));
  std::ranges::sort(reported);
  EXPECT_EQ(reported,
            (std::vector<std::string>{root_ + "/hdl/a.vhd/gen.o", root_ + "/hdl/a.vhd/out",
                                      root_ + "/hdl/a.vhd/target/out.bit"}));
  EXPECT_EQ(read_file(root_ + "/hdl/a.vhd"), "now a file");
  EXPECT_EQ(read_file(root_ + "/moved/moves.vhd"), "held only here");
  EXPECT_EQ(snapshot(outside), before);
  EXPECT_EQ(commit(wanted), counts(0, 0, 0, 4));

  // Back again: the file makes room for the directory.
  upload("inner");
  const TreeManifest back{{entry(".gitignore", ignore), entry("hdl/a.vhd/inner.vhd", "inner")}};
  EXPECT_EQ(commit(back), counts(1, 0, 3, 1));
  EXPECT_EQ(read_file(root_ + "/hdl/a.vhd/inner.vhd"), "inner");
  EXPECT_EQ(commit(back), counts(0, 0, 0, 2));
}

TEST_F(TreeTest, MissingContentIsPlannedAndRefused) {
  upload("held in store");
  write_file(root_ + "/held", "held in tree");
  const TreeManifest m{{entry("z", "nowhere"), entry("y", "held in store"),
                        entry("x", "held in tree"), entry("w", "nowhere"),
                        entry("v", "also nowhere")}};
  std::vector<Digest> want = {digest_bytes("nowhere"), digest_bytes("also nowhere")};
  std::ranges::sort(want);
  EXPECT_EQ(plan(m), want);
  const auto e = commit_error(m);
  EXPECT_EQ(e.kind, ApplyError::Kind::MissingContent);
  EXPECT_EQ(e.path, "z");
  EXPECT_EQ(e.message(), "no content for " + digest_bytes("nowhere").text() + ", wanted at z");
  EXPECT_EQ(e.debug_string(), "MissingContent { path: \"z\", digest: Digest(\"" +
                                  digest_bytes("nowhere").text() + "\") }");
}

// Enough files over enough directories that many are written ahead of their turn.
TEST_F(TreeTest, ManyFilesOverManyDirectoriesArePlacedExactly) {
  const std::string client = tmp_ / "client";
  for (int d = 0; d < 20; ++d) {
    for (int f = 0; f < 15; ++f) {
      const std::string rel =
          "d" + std::to_string(d) + "/s" + std::to_string(f % 3) + "/f" + std::to_string(f);
      write_file(client + "/" + rel, "content of " + rel, f % 4 == 0 ? 0755 : 0644);
    }
  }
  EXPECT_EQ(sync_from(client), counts(300, 0, 0, 0));
  EXPECT_EQ(snapshot(root_), snapshot(client));
}

// The tree's files are found by path whatever the order of the manifest: a second sync that
// changes, removes, adds and re-modes files over many directories, sent in reverse order.
TEST_F(TreeTest, AManifestInAnyOrderMeetsTheTreesFilesByPath) {
  const std::string client = tmp_ / "client";
  auto rel_of = [](int d, int f) {
    return "d" + std::to_string(d) + "/s" + std::to_string(f % 3) + "/f" + std::to_string(f);
  };
  for (int d = 0; d < 20; ++d) {
    for (int f = 0; f < 15; ++f)
      write_file(client + "/" + rel_of(d, f), "content of " + rel_of(d, f));
  }
  EXPECT_EQ(sync_from(client), counts(300, 0, 0, 0));

  CommitResult want = counts(0, 0, 0, 0);
  for (int d = 0; d < 20; ++d) {
    for (int f = 0; f < 15; ++f) {
      const std::string path = client + "/" + rel_of(d, f);
      if (d == 19) {
        fs::remove(path);
        ++want.deleted;
      } else if (f % 5 == 0) {
        write_file(path, "changed " + rel_of(d, f));
        ++want.updated;
      } else if (f == 1) {
        fs::permissions(path, static_cast<fs::perms>(0755));
        ++want.updated;
      } else {
        ++want.unchanged;
      }
    }
  }
  for (int n = 0; n < 7; ++n) {
    write_file(client + "/new/n" + std::to_string(n), "content of d0/s0/f3");  // held by the tree
    ++want.created;
  }
  auto scanned = scan::scan(client);
  ASSERT_TRUE(scanned);
  TreeManifest m{*scanned};
  std::ranges::reverse(m.entries);
  for (const Digest& d : plan(m)) {
    const auto it = std::ranges::find(m.entries, d, &FileEntry::digest);
    ASSERT_NE(it, m.entries.end());
    upload(read_file(client + "/" + it->path));
  }
  EXPECT_EQ(commit(m), want);
  fs::remove_all(client + "/d19");  // pruned from the tree as it became empty
  EXPECT_EQ(snapshot(root_), snapshot(client));
}

// Files are prepared ahead of their turn in the root's file system; a directory inside the tree
// that is another file system (here a tmpfs, mounted in a private mount namespace) gets them too.
TEST_F(TreeTest, ADirectoryOnAnotherFileSystemInsideTheTreeIsWrittenToo) {
  if (::geteuid() != 0) TROV_SKIP_UNLESS_CI("mounting needs root");
  std::vector<FileEntry> entries;
  std::map<std::string, std::string> want{{"mnt", "<dir>"}, {"mnt/d", "<dir>"}};
  for (int f = 0; f < 40; ++f) {
    const std::string rel = "mnt/d/f" + std::to_string(100 + f);
    upload("content of " + rel);
    entries.push_back(entry(rel, "content of " + rel));
    want[rel] = "content of " + rel + " mode 420";
  }
  fs::create_directories(root_ + "/mnt");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child alone sees the mount; it reports through its exit status.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      ::_exit(2);
    if (::mount("tmpfs", (root_ + "/mnt").c_str(), "tmpfs", 0, nullptr) != 0) ::_exit(2);
    auto result = apply(root_, store_, TreeManifest{entries});
    ::_exit(result && result->created == 40 && snapshot(root_) == want ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 2) TROV_SKIP_UNLESS_CI("no private mount namespace here");
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(TreeTest, AFailingEntryAmongManyLeavesEverythingAfterItUntouched) {
  write_file(root_ + "/d7/kept", "before");
  std::vector<FileEntry> entries;
  for (int d = 0; d < 10; ++d) {
    for (int f = 0; f < 10; ++f) {
      const std::string rel = "d" + std::to_string(d) + "/f" + std::to_string(f);
      const std::string content = rel == "d4/f5" ? "nowhere" : "content of " + rel;
      if (rel != "d4/f5") upload(content);
      entries.push_back(entry(rel, content));
    }
  }
  entries.push_back(entry("d7/kept", "content of d0/f0"));
  std::ranges::sort(entries, {}, &FileEntry::path);
  const auto e = commit_error(TreeManifest{entries});
  EXPECT_EQ(e.kind, ApplyError::Kind::MissingContent);
  EXPECT_EQ(e.path, "d4/f5");
  std::map<std::string, std::string> want;
  for (int d = 0; d < 5; ++d) {
    want["d" + std::to_string(d)] = "<dir>";
    for (int f = 0; f < (d == 4 ? 5 : 10); ++f) {
      const std::string rel = "d" + std::to_string(d) + "/f" + std::to_string(f);
      want[rel] = "content of " + rel + " mode 420";
    }
  }
  want["d7"] = "<dir>";
  want["d7/kept"] = "before mode " + std::to_string(mode_of(root_ + "/d7/kept"));
  EXPECT_EQ(snapshot(root_), want);
}

TEST_F(TreeTest, CorruptStoredBlobIsNeverPlacedAndIsAskedForAgain) {
  const Digest d = digest_bytes("genuine");
  upload("genuine");
  write_file(*store_.path(d), "tampered");
  auto e = commit_error({{entry("f", "genuine")}});
  EXPECT_EQ(e.kind, ApplyError::Kind::MissingContent);
  EXPECT_FALSE(fs::exists(root_ + "/f"));
  EXPECT_EQ(plan({{entry("f", "genuine")}}), std::vector<Digest>{d});
  // A tree copy of the content still serves when the stored copy is bad.
  upload("genuine");
  write_file(*store_.path(d), "tampered again");
  write_file(root_ + "/copy", "genuine");
  EXPECT_EQ(commit({{entry("copy", "genuine"), entry("f", "genuine")}}), counts(1, 0, 0, 1));
  EXPECT_EQ(read_file(root_ + "/f"), "genuine");
}

TEST_F(TreeTest, MissingRoot) {
  upload("stored");
  const std::string absent = tmp_ / "absent";
  auto p = missing(absent, store_, {{entry("a", "stored"), entry("b", "not stored")}});
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, std::vector<Digest>{digest_bytes("not stored")});
  auto c = apply(absent, store_, {{entry("a", "stored")}});
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().kind, ApplyError::Kind::Scan);
  EXPECT_EQ(c.error().message(), "scanning the tree at " + absent);
  EXPECT_EQ(platform::report(c.error()), "scanning the tree at " + absent + ": walking " + absent +
                                             ": " + absent +
                                             ": No such file or directory (os error 2)");
  auto held = held_content(absent);
  ASSERT_TRUE(held);
  EXPECT_TRUE(held->empty());
}

// A clear keeps what the tree's ignore rules match and removes the ignore files themselves, so a
// second clear before the next sync takes what the first one kept; `target` and `.git` stay through
// both.
TEST_F(TreeTest, ASecondClearTakesWhatTheFirstKept) {
  write_file(root_ + "/.gitignore", "*.o\nobj/\n");
  write_file(root_ + "/sub/.ignore", "local\n");
  write_file(root_ + "/a.vhd", "a");
  write_file(root_ + "/a.o", "object");
  write_file(root_ + "/obj/deep/b.o", "object");
  write_file(root_ + "/sub/local", "local");
  write_file(root_ + "/target/out.bit", "build");
  write_file(root_ + "/.git/HEAD", "ref");
  auto first = clear(root_, store_);
  ASSERT_TRUE(first) << platform::report(first.error());
  EXPECT_EQ(*first, counts(0, 0, 3, 0));
  std::vector<std::string> kept;
  for (const auto& [path, what] : snapshot(root_))
    if (what != "<dir>") kept.push_back(path);
  EXPECT_EQ(kept, (std::vector<std::string>{".git/HEAD", "a.o", "obj/deep/b.o", "sub/local",
                                            "target/out.bit"}));
  auto second = clear(root_, store_);
  ASSERT_TRUE(second) << platform::report(second.error());
  EXPECT_EQ(*second, counts(0, 0, 3, 0));
  kept.clear();
  for (const auto& [path, what] : snapshot(root_))
    if (what != "<dir>") kept.push_back(path);
  EXPECT_EQ(kept, (std::vector<std::string>{".git/HEAD", "target/out.bit"}));
}

TEST_F(TreeTest, ClearEmptiesStoreAndTree) {
  auto r = clear(root_, store_);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, counts(0, 0, 0, 0));
  EXPECT_FALSE(fs::exists(store_.root()));
  upload("x");
  write_file(root_ + "/a/b", "1");
  write_file(root_ + "/c", "2");
  r = clear(root_, store_);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, counts(0, 0, 2, 0));
  EXPECT_FALSE(fs::exists(store_.root()));
  EXPECT_TRUE(snapshot(root_).empty());
}

TEST_F(TreeTest, CleanRemovesTheBuildOutput) {
  auto r = clean(root_);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (CleanResult{.existed = false, .bytes = 0}));
  write_file(root_ + "/target/a", std::string(10, 'a'));
  write_file(root_ + "/target/sub/b", std::string(20, 'b'));
  r = clean(root_);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (CleanResult{.existed = true, .bytes = 30}));
  EXPECT_FALSE(fs::exists(root_ + "/target"));
  write_file(root_ + "/target", "a file");
  r = clean(root_);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (CleanResult{.existed = false, .bytes = 0}));
  EXPECT_EQ(read_file(root_ + "/target"), "a file");
}

TEST_F(TreeTest, SizeOfAndCollectDirs) {
  write_file(root_ + "/a/b/f", "12345");
  write_file(root_ + "/a/target/g", "1");
  write_file(root_ + "/c/h", "12");
  EXPECT_EQ(size_of(root_), 8u);
  EXPECT_EQ(size_of(tmp_ / "absent"), 0u);
  std::vector<std::string> dirs;
  ASSERT_TRUE(collect_dirs(root_, dirs));
  std::ranges::sort(dirs);
  EXPECT_EQ(dirs, (std::vector<std::string>{root_ + "/a", root_ + "/a/b", root_ + "/c"}));
}

// A tree holding `evil -> <outside>`: nothing outside the root is ever written, replaced or
// deleted.
TEST_F(TreeTest, LinksOutOfTheTreeAreNeverFollowed) {
  const std::string outside = tmp_ / "outside";
  write_file(outside + "/victim", "precious");
  write_file(outside + "/target/out.bit", "precious build");
  fs::create_directories(outside + "/empty");
  const auto before = snapshot(outside);
  ASSERT_EQ(::symlink(outside.c_str(), (root_ + "/evil").c_str()), 0);
  ASSERT_EQ(::symlink((outside + "/victim").c_str(), (root_ + "/victim-link").c_str()), 0);
  fs::create_directories(root_ + "/d");
  ASSERT_EQ(::symlink(outside.c_str(), (root_ + "/d/inner").c_str()), 0);
  write_file(root_ + "/plain", "plain");
  upload("evil content");

  // A link where a directory is needed is replaced by the directory, never written through.
  const auto links_back = [&] {
    fs::remove_all(root_ + "/evil");
    fs::remove_all(root_ + "/d/inner");
    ASSERT_EQ(::symlink(outside.c_str(), (root_ + "/evil").c_str()), 0);
    ASSERT_EQ(::symlink(outside.c_str(), (root_ + "/d/inner").c_str()), 0);
  };
  for (const char* p : {"evil/victim", "evil/new", "evil/empty/x", "d/inner/victim"}) {
    links_back();
    EXPECT_EQ(commit({{entry(p, "evil content"), entry("plain", "plain")}}).created, 1u) << p;
    EXPECT_EQ(read_file(root_ + "/" + p), "evil content") << p;
    EXPECT_EQ(snapshot(outside), before) << p;
  }
  links_back();
  // A file entry at a link's path replaces the link, not what it points to.
  EXPECT_EQ(commit({{entry("victim-link", "evil content"), entry("plain", "plain")}}),
            counts(1, 0, 0, 1));
  EXPECT_FALSE(fs::is_symlink(root_ + "/victim-link"));
  EXPECT_EQ(snapshot(outside), before);
  // Deleting and pruning leave links and their targets alone.
  EXPECT_EQ(commit({{entry("other", "evil content")}}), counts(1, 0, 2, 0));
  EXPECT_TRUE(fs::is_symlink(root_ + "/evil"));
  EXPECT_EQ(snapshot(outside), before);
  // Build-output removal deletes a link named target, never what it points to.
  ASSERT_EQ(::symlink((outside + "/target").c_str(), (root_ + "/target").c_str()), 0);
  auto cleaned = clean(root_);
  ASSERT_TRUE(cleaned);
  EXPECT_TRUE(cleaned->existed);
  EXPECT_FALSE(fs::exists(root_ + "/target") || fs::is_symlink(root_ + "/target"));
  write_file(root_ + "/target/x", "x");
  ASSERT_EQ(::symlink(outside.c_str(), (root_ + "/target/escape").c_str()), 0);
  ASSERT_TRUE(clean(root_));
  // Clearing the tree removes the links themselves and never what they point to.
  ASSERT_TRUE(clear(root_, store_));
  EXPECT_EQ(snapshot(outside), before);
  EXPECT_FALSE(fs::is_symlink(root_ + "/evil"));
  EXPECT_FALSE(fs::exists(root_ + "/d"));  // held only a link, so it is pruned
}

// Links are never entries of the tree, so emptying it by a commit leaves them; a clear removes them
// too (never what they point to), except those the ignore files hide, as it leaves ignored files.
TEST_F(TreeTest, AClearRemovesLinks) {
  const std::string outside = tmp_ / "outside";
  write_file(outside + "/keep", "precious");
  const auto before = snapshot(outside);
  fs::create_directories(root_ + "/hdl");
  ASSERT_EQ(::symlink(outside.c_str(), (root_ + "/hdl/src").c_str()), 0);
  ASSERT_EQ(::symlink("dangling", (root_ + "/loose").c_str()), 0);
  write_file(root_ + "/.gitignore", "ignored-link\n");
  ASSERT_EQ(::symlink(outside.c_str(), (root_ + "/ignored-link").c_str()), 0);
  upload("vhdl");
  const TreeManifest wanted{{entry("hdl/src/top.vhd", "vhdl")}};
  auto cleared = clear(root_, store_);
  ASSERT_TRUE(cleared) << platform::report(cleared.error());
  EXPECT_EQ(*cleared, counts(0, 0, 1, 0));  // the .gitignore; links are not counted
  EXPECT_FALSE(fs::is_symlink(root_ + "/hdl/src"));
  EXPECT_FALSE(fs::is_symlink(root_ + "/loose"));
  // An ignored link is outside the scan's view and stays, like any ignored file.
  EXPECT_TRUE(fs::is_symlink(root_ + "/ignored-link"));
  EXPECT_EQ(snapshot(outside), before);
  upload("vhdl");
  EXPECT_EQ(commit(wanted), counts(1, 0, 0, 0));
  EXPECT_EQ(read_file(root_ + "/hdl/src/top.vhd"), "vhdl");
}

// Whatever stands where the manifest needs a directory and is not one is removed itself (a link
// never followed) and the directory made in its place: the commit answers what changed (the
// obstacle counted as deleted, and reported by its path when the scan left it out), nothing
// outside the root moves, and the next commit finds everything unchanged. Each row sets up one
// kind of obstacle in an empty root; `outside` is a directory beside the root.
TEST_F(TreeTest, WhateverIsNotADirectoryMakesRoomForOne) {
  const std::string outside = tmp_ / "outside";
  write_file(outside + "/keep", "precious");
  write_file(outside + "/sub/x", "also precious");
  const auto before = snapshot(outside);
  const auto link = [](const std::string& to, const std::string& at) {
    ASSERT_EQ(::symlink(to.c_str(), at.c_str()), 0) << at;
  };
  struct Row {
    std::string name;
    std::function<void(const std::string& root)> setup;
    TreeManifest manifest;
    CommitResult first;
    // What the commit reports as removed although the scan left it out, relative to the root.
    std::string reported = "hdl";
  };
  const TreeManifest hdl{{entry("hdl/top.vhd", "vhdl")}};
  const Row rows[] = {
      {"a link to a directory outside", [&](auto& r) { link(outside, r + "/hdl"); }, hdl,
       counts(1, 0, 1, 0)},
      {"a link to a directory outside, further down",
       [&](auto& r) {
         fs::create_directories(r + "/hdl");
         link(outside, r + "/hdl/sub");
       },
       {{entry("hdl/sub/x", "vhdl"), entry("hdl/sub/deeper/y", "vhdl")}},
       counts(2, 0, 1, 0),
       "hdl/sub"},
      {"a link to a file outside", [&](auto& r) { link(outside + "/keep", r + "/hdl"); }, hdl,
       counts(1, 0, 1, 0)},
      {"a dangling link", [&](auto& r) { link("nowhere", r + "/hdl"); }, hdl, counts(1, 0, 1, 0)},
      {"a link to a directory inside the root",
       [&](auto& r) {
         write_file(r + "/real/f", "f");
         link("real", r + "/hdl");
       },
       {{entry("hdl/top.vhd", "vhdl"), entry("real/f", "f")}},
       counts(1, 0, 1, 1)},
      {"a link in the root's own place",
       [&](auto& r) { link(outside, r + "/hdl"); },
       {{entry("hdl/a/b/c/top.vhd", "vhdl")}},
       counts(1, 0, 1, 0)},
      {"a fifo", [&](auto& r) { ASSERT_EQ(::mkfifo((r + "/hdl").c_str(), 0644), 0); }, hdl,
       counts(1, 0, 1, 0)},
      {"a socket",
       [&](auto& r) {
         const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         const std::string at = r + "/hdl";
         ASSERT_LT(at.size(), sizeof address.sun_path);
         at.copy(address.sun_path, at.size());
         ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
         ::close(fd);
       },
       hdl, counts(1, 0, 1, 0)},
      {"a file the scan keeps", [&](auto& r) { write_file(r + "/hdl", "old"); }, hdl,
       counts(1, 0, 1, 0), ""},
      {"a file whose content moves below it, uploaded by no one",
       [&](auto& r) { write_file(r + "/hdl", "held only here"); },
       {{entry("hdl/top.vhd", "held only here")}},
       counts(1, 0, 1, 0),
       ""},
      {"a file further up",
       [&](auto& r) { write_file(r + "/hdl", "old"); },
       {{entry("hdl/a/b/top.vhd", "vhdl")}},
       counts(1, 0, 1, 0),
       ""},
      {"a file the ignore files hide",
       [&](auto& r) {
         write_file(r + "/.gitignore", "hdl\n!hdl/\n");
         write_file(r + "/hdl", "ignored");
       },
       {{entry(".gitignore", "hdl\n!hdl/\n"), entry("hdl/top.vhd", "vhdl")}},
       counts(1, 0, 1, 1)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(root_);
    fs::create_directories(root_);
    row.setup(root_);
    ASSERT_TRUE(store_.empty());
    upload("vhdl");
    // The plan asks only for what neither the store nor the tree holds.
    EXPECT_EQ(plan(row.manifest), std::vector<Digest>{});
    std::vector<std::string> reported;
    auto first =
        apply(root_, store_, row.manifest, [&](const std::string& p) { reported.push_back(p); });
    ASSERT_TRUE(first) << platform::report(first.error());
    EXPECT_EQ(*first, row.first);
    EXPECT_EQ(reported, row.reported.empty()
                            ? std::vector<std::string>{}
                            : std::vector<std::string>{root_ + "/" + row.reported});
    for (const FileEntry& e : row.manifest.entries) {
      EXPECT_FALSE(fs::is_symlink(root_ + "/" + e.path)) << e.path;
      EXPECT_EQ(digest_bytes(read_file(root_ + "/" + e.path)), e.digest) << e.path;
    }
    EXPECT_EQ(snapshot(outside), before);
    EXPECT_EQ(commit(row.manifest), counts(0, 0, 0, row.manifest.entries.size()));
  }
}

// The operations work beneath the root handle they are given, never through its path: renaming a
// directory on the path and putting a link to another directory in its place after the handle was
// opened moves nothing. Plans, commits, clears and build-output removal all go on in the directory
// that was opened, and the other directory stays as it was.
TEST_F(TreeTest, TheRootStaysTheDirectoryThatWasOpened) {
  const std::string base = tmp_ / "base";
  write_file(base + "/a/root/old", "old");
  write_file(base + "/other/root/keep", "precious");
  write_file(base + "/other/root/target/out.bit", "precious build");
  const auto before = snapshot(base + "/other");
  auto tree = Root::open(base + "/a/root");
  ASSERT_TRUE(tree);
  fs::rename(base + "/a", base + "/moved");
  fs::create_directory_symlink("other", base + "/a");

  upload("vhdl");
  const TreeManifest wanted{{entry("hdl/top.vhd", "vhdl"), entry("copy", "old")}};
  auto planned = missing(*tree, store_, wanted);
  ASSERT_TRUE(planned);
  EXPECT_EQ(*planned, std::vector<Digest>{});  // "old" is held by the opened tree
  auto committed = apply(*tree, store_, wanted);
  ASSERT_TRUE(committed) << platform::report(committed.error());
  EXPECT_EQ(*committed, counts(2, 0, 1, 0));
  EXPECT_EQ(read_file(base + "/moved/root/hdl/top.vhd"), "vhdl");
  EXPECT_EQ(read_file(base + "/moved/root/copy"), "old");
  EXPECT_FALSE(fs::exists(base + "/moved/root/old"));
  // Messages still name the root by the path it was opened by.
  EXPECT_EQ(tree->path(), base + "/a/root");
  auto held = held_content(*tree);
  ASSERT_TRUE(held);
  EXPECT_EQ(held->at(digest_bytes("vhdl")), base + "/a/root/hdl/top.vhd");

  write_file(base + "/moved/root/target/x", "12345");
  auto cleaned = clean(*tree);
  ASSERT_TRUE(cleaned);
  EXPECT_EQ(cleaned->bytes, 5u);
  EXPECT_FALSE(fs::exists(base + "/moved/root/target"));
  auto cleared = clear(*tree, store_);
  ASSERT_TRUE(cleared);
  EXPECT_EQ(*cleared, counts(0, 0, 2, 0));
  EXPECT_TRUE(fs::is_empty(base + "/moved/root"));
  EXPECT_EQ(snapshot(base + "/other"), before);

  // A root removed altogether leaves nothing to write into: the commit fails, and nothing is made
  // anywhere else.
  fs::remove_all(base + "/moved");
  upload("vhdl");
  auto orphaned = apply(*tree, store_, wanted);
  ASSERT_FALSE(orphaned);
  EXPECT_EQ(orphaned.error().kind, ApplyError::Kind::CreateDir);
  EXPECT_EQ(snapshot(base + "/other"), before);
}

// Names that are not UTF-8 fail every plan and commit, with the readable part of the path in the
// message; a clear removes them (a directory with everything below it, a link as a link) and so
// always leaves a tree the next commit can fill.
TEST_F(TreeTest, AClearRemovesNamesThatAreNotUtf8) {
  const std::string outside = tmp_ / "outside";
  write_file(outside + "/keep", "precious");
  const auto before = snapshot(outside);
  write_file(root_ + "/ok", "1");
  write_file(root_ + "/src/bad\xFF.vhd", "2");
  write_file(root_ + "/d\xFE/x", "3");
  ASSERT_EQ(::symlink(outside.c_str(), (root_ + "/d\xFE/link").c_str()), 0);
  ASSERT_EQ(::symlink(outside.c_str(), (root_ + "/l\xFF").c_str()), 0);
  ASSERT_EQ(::mkfifo((root_ + "/fifo\xFF").c_str(), 0644), 0);
  upload("vhdl");
  const TreeManifest wanted{{entry("src/top.vhd", "vhdl")}};
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto planned = missing(root_, store_, wanted);
    ASSERT_FALSE(planned);
    const ApplyError refused = commit_error(wanted);
    for (const ApplyError* e :
         std::initializer_list<const ApplyError*>{&planned.error(), &refused}) {
      EXPECT_EQ(e->kind, ApplyError::Kind::Scan);
      const std::string text = platform::report(*e);
      EXPECT_NE(text.find("/src/bad\uFFFD.vhd is not valid utf-8"), std::string::npos) << text;
    }
  }
  auto cleared = clear(root_, store_);
  ASSERT_TRUE(cleared) << platform::report(cleared.error());
  EXPECT_EQ(*cleared, counts(0, 0, 1, 0));  // "ok"; the unnameable entries are not counted
  EXPECT_TRUE(snapshot(root_).empty());
  EXPECT_EQ(snapshot(outside), before);
  upload("vhdl");
  EXPECT_EQ(plan(wanted), std::vector<Digest>{});
  EXPECT_EQ(commit(wanted), counts(1, 0, 0, 0));
  EXPECT_EQ(read_file(root_ + "/src/top.vhd"), "vhdl");
}

// A path the scan could never read back, or a name too long for a directory entry, is refused with
// the write error before anything is written, so plan, commit and clear keep working.
TEST_F(TreeTest, PathsTooLongForTheFileSystemAreRefusedBeforeAnythingIsWritten) {
  upload("x");
  std::string deep;
  while (deep.size() < PATH_MAX) deep += std::string(200, 'd') + "/";
  const std::string long_path = deep + "f";
  const std::string long_name = "dir/" + std::string(NAME_MAX + 1, 'n');
  for (const std::string& path : {long_path, long_name}) {
    const auto e = commit_error({{entry("first", "x"), entry(path, "x")}});
    EXPECT_EQ(e.kind, ApplyError::Kind::Write);
    EXPECT_EQ(e.code(), std::errc::filename_too_long);
    EXPECT_EQ(platform::report(e),
              "writing " + root_ + "/" + path + ": File name too long (os error 36)");
    EXPECT_TRUE(snapshot(root_).empty());
  }
  // The longest path and name the file system takes are written and read back.
  std::string longest;
  while (longest.size() + 1 + NAME_MAX < PATH_MAX - 1) longest += std::string(NAME_MAX, 'b') + "/";
  longest += std::string(PATH_MAX - 1 - longest.size(), 'c');
  ASSERT_EQ(longest.size(), static_cast<std::size_t>(PATH_MAX - 1));
  EXPECT_EQ(commit({{entry(longest, "x")}}), counts(1, 0, 0, 0));
  EXPECT_EQ(plan({{entry(longest, "x")}}), std::vector<Digest>{});
  ASSERT_TRUE(clear(root_, store_));
  EXPECT_TRUE(snapshot(root_).empty());
}

TEST(ApplyErrorText, EveryVariant) {
  const std::error_code eexist(EEXIST, std::system_category());
  const store::StoreError read{store::StoreError::Kind::Read, "/s/ab/cd",
                               std::error_code(ENOENT, std::system_category())};
  const scan::ScanError walk = scan::ScanError::walk_failed(
      "/r", platform::fs::WalkError("/r", std::error_code(ENOENT, std::system_category())));
  struct Row {
    ApplyError error;
    std::string message;
    std::string report;
  } rows[] = {
      {ApplyError::unsafe_path("a/../b"), "'a/../b' is not a path a manifest may name",
       "'a/../b' is not a path a manifest may name"},
      {ApplyError::scan_failed("/r", walk), "scanning the tree at /r",
       "scanning the tree at /r: walking /r: /r: No such file or directory (os error 2)"},
      {ApplyError::missing_content("p", Digest("dd")), "no content for dd, wanted at p",
       "no content for dd, wanted at p"},
      {ApplyError::store_failed(read), "reading /s/ab/cd",
       "reading /s/ab/cd: No such file or directory (os error 2)"},
      {ApplyError::io(ApplyError::Kind::CreateDir, "/r/a", eexist), "creating /r/a",
       "creating /r/a: File exists (os error 17)"},
      {ApplyError::io(ApplyError::Kind::Write, "/r/f", eexist), "writing /r/f",
       "writing /r/f: File exists (os error 17)"},
      {ApplyError::io(ApplyError::Kind::Remove, "/r/f", eexist), "removing /r/f",
       "removing /r/f: File exists (os error 17)"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(r.error.message(), r.message);
    EXPECT_EQ(platform::report(r.error), r.report);
  }
  EXPECT_EQ(rows[3].error.debug_string(),
            "Store(Read(\"/s/ab/cd\", No such file or directory (os error 2)))");
  EXPECT_EQ(rows[4].error.debug_string(), "CreateDir(\"/r/a\", File exists (os error 17))");
}

}  // namespace
}  // namespace trov_sync::tree
