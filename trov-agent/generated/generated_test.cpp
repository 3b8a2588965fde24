// File: trov-agent/generated/generated_test.cpp
#include "trov-agent/generated/generated.hpp"

#include <gtest/gtest.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "platform/fs/test_tree.hpp"
#include "tree-sync/digest.hpp"

namespace {

namespace generated = trov_agent::generated;
using generated::GeneratedError;
using platform::fs::testing::TempDir;
using platform::fs::testing::write_file;

std::vector<std::string> paths(const std::vector<trov_api_types_versions::v1::FileEntry>& list) {
  std::vector<std::string> out;
  for (const auto& entry : list) out.push_back(entry.path);
  return out;
}

TEST(GeneratedManifest, AWorkspaceWithoutTargetHasNothing) {
  TempDir root;
  EXPECT_EQ(generated::prepare(root.path()), 0u);
  EXPECT_TRUE(generated::manifest(root.path()).empty());
}

TEST(GeneratedManifest, ListsTheTwoShapesSortedWithDigests) {
  TempDir root;
  write_file(root / "target/ip/core/core.vhd", "core", 0755);
  write_file(root / "target/ip/core/core.vhdl", "no");
  write_file(root / "target/ip/core/core.v", "no");
  write_file(root / "target/ip/.vhd", "dot");
  write_file(root / "target/ip/a-b/x.vhd", "ab");
  write_file(root / "target/ip/a/x.vhd", "a");
  write_file(root / "target/trov-project/p/x_stub.vhdl", "stub");
  write_file(root / "target/trov-project/p/x.vhd", "no");
  write_file(root / "target/other/y.vhd", "no");
  const auto list = generated::manifest(root.path());
  EXPECT_EQ(paths(list), (std::vector<std::string>{"target/ip/.vhd", "target/ip/a-b/x.vhd",
                                                   "target/ip/a/x.vhd", "target/ip/core/core.vhd",
                                                   "target/trov-project/p/x_stub.vhdl"}));
  for (const auto& entry : list) {
    EXPECT_FALSE(entry.executable) << entry.path;
    const std::string content = entry.path.ends_with("core.vhd") ? "core" : "";
    if (!content.empty()) {
      EXPECT_EQ(entry.digest, trov_sync::digest_bytes(content));
    }
  }
}

TEST(GeneratedManifest, LinksStayInsideTheRootCyclesEndAndFifosAreSkipped) {
  TempDir root;
  TempDir outside;
  write_file(outside / "secret.vhd", "secret");
  write_file(root / "target/ip/real/a.vhd", "a");
  write_file(root / "shared/s.vhd", "s");
  // Relative links that stay inside are followed; absolute ones count as leaving the root.
  ASSERT_EQ(::symlink("../../shared", (root / "target/ip/linked").c_str()), 0);
  ASSERT_EQ(::symlink((root / "shared").c_str(), (root / "target/ip/absolute").c_str()), 0);
  ASSERT_EQ(::symlink(outside.path().c_str(), (root / "target/ip/escape").c_str()), 0);
  ASSERT_EQ(::symlink((outside / "secret.vhd").c_str(), (root / "target/ip/real/s.vhd").c_str()),
            0);
  ASSERT_EQ(::symlink("..", (root / "target/ip/real/loop").c_str()), 0);
  ASSERT_EQ(::mkfifo((root / "target/ip/real/fifo.vhd").c_str(), 0644), 0);
  EXPECT_EQ(paths(generated::manifest(root.path())),
            (std::vector<std::string>{"target/ip/linked/s.vhd", "target/ip/real/a.vhd"}));

  // The same rules when a single file is asked for.
  auto linked = generated::read(root.path(), "target/ip/linked/s.vhd");
  ASSERT_TRUE(linked);
  EXPECT_EQ(*linked, "s");
  for (const std::string path : {"target/ip/escape/secret.vhd", "target/ip/real/s.vhd",
                                 "target/ip/real/fifo.vhd", "target/ip/absolute/s.vhd"}) {
    auto refused = generated::read(root.path(), path);
    ASSERT_FALSE(refused) << path;
    EXPECT_EQ(refused.error().kind(), GeneratedError::Kind::NotFound) << path;
  }
}

// A rename anywhere on the machine that races the resolution of a link's ".." makes openat2 with
// RESOLVE_BENEATH fail with EAGAIN. That is the kernel asking to be called again, never an absent
// file: with renames going on in a directory that has nothing to do with the workspace, the file
// reached through `linked -> ../../shared` is listed in every round, as on a quiet machine.
// Sized so that without the retry the first round, or one of the first few, loses a file, and 500
// rounds lose one however the storm's threads are scheduled.
TEST(GeneratedManifest, RenamesElsewhereNeverHideAFileBehindALink) {
  TempDir root;
  std::vector<std::string> expected;
  for (int i = 0; i < 16; ++i) {
    const std::string name = "s" + std::to_string(i) + ".vhd";
    write_file(root / "shared" / name, name);
    expected.push_back("target/ip/linked/" + name);
  }
  write_file(root / "target/ip/real/a.vhd", "a");
  expected.push_back("target/ip/real/a.vhd");
  std::sort(expected.begin(), expected.end());
  ASSERT_EQ(::symlink("../../shared", (root / "target/ip/linked").c_str()), 0);
  platform::fs::testing::RenameStorm storm(4);
  for (int round = 0; round < 500; ++round) {
    ASSERT_EQ(paths(generated::manifest(root.path())), expected) << "round " << round;
  }
}

TEST(GeneratedRead, PathsOutsideTheShapesAreRefused) {
  TempDir root;
  write_file(root / "target/ip/a.vhd", "bytes");
  write_file(root / "target/trov-project/p/x_stub.vhdl", "stub");
  ASSERT_EQ(::mkdir((root / "target/ip/d.vhd").c_str(), 0755), 0);
  EXPECT_EQ(generated::read(root.path(), "target/ip/a.vhd"), "bytes");
  EXPECT_EQ(generated::read(root.path(), "target/trov-project/p/x_stub.vhdl"), "stub");
  struct Case {
    std::string path;
    GeneratedError::Kind kind;
  };
  const Case cases[] = {
      {"target/ip/a.vhdl", GeneratedError::Kind::UnsafePath},
      {"target/ip.vhd", GeneratedError::Kind::UnsafePath},
      {"target/ip/../x.vhd", GeneratedError::Kind::UnsafePath},
      {"/target/ip/a.vhd", GeneratedError::Kind::UnsafePath},
      {"target//ip/a.vhd", GeneratedError::Kind::UnsafePath},
      {"target/ip/./a.vhd", GeneratedError::Kind::UnsafePath},
      {"target/ip/a\\b.vhd", GeneratedError::Kind::UnsafePath},
      {"", GeneratedError::Kind::UnsafePath},
      {"target/trov-project/p/x.vhd", GeneratedError::Kind::UnsafePath},
      {"target/ip/missing.vhd", GeneratedError::Kind::NotFound},
      {"target/ip/d.vhd", GeneratedError::Kind::NotFound},
  };
  for (const Case& c : cases) {
    auto answer = generated::read(root.path(), c.path);
    ASSERT_FALSE(answer) << c.path;
    EXPECT_EQ(answer.error().kind(), c.kind) << c.path;
    EXPECT_EQ(answer.error().path(), c.path);
  }
  EXPECT_EQ(GeneratedError::unsafe_path("x").message(),
            "'x' is not a path this instance will hand out");
  EXPECT_EQ(GeneratedError::not_found("x").message(), "no generated file at 'x'");
  EXPECT_EQ(platform::report(GeneratedError::read("/r/x", {EISDIR, std::generic_category()})),
            "reading /r/x: Is a directory (os error 21)");
}

// A file that is there but cannot be opened is this instance's failure (`Read`, answered 500),
// not an absent file. The agent usually runs as root, which may open anything: this thread takes
// an ordinary user's file-system identity for the attempt (setfsuid acts on the calling thread
// only, and `read` runs on it).
TEST(GeneratedRead, AFileThatCannotBeOpenedIsAReadFailure) {
  TempDir root;
  write_file(root / "target/ip/locked.vhd", "secret", 0000);
  ::chmod(root.path().c_str(), 0755);
  ::chmod((root / "target").c_str(), 0755);
  ::chmod((root / "target/ip").c_str(), 0755);
  const uid_t before = static_cast<uid_t>(::setfsuid(65534));
  auto answer = generated::read(root.path(), "target/ip/locked.vhd");
  ::setfsuid(before);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind(), GeneratedError::Kind::Read);
  EXPECT_EQ(
      platform::report(answer.error()),
      "reading " + (root / "target/ip/locked.vhd").string() + ": Permission denied (os error 13)");
}

TEST(GeneratedManifest, PrepareWritesStubsThatTheListingThenShows) {
  TempDir root;
  write_file(root / "target/trov-project/p/p.gen/sources_1/ip/clk/clk.vho",
             "COMPONENT clk\n  PORT (\n    clk_in : IN STD_LOGIC;\n    clk_out : OUT STD_LOGIC\n"
             "  );\nEND COMPONENT;\n");
  EXPECT_EQ(generated::prepare(root.path()), 1u);
  EXPECT_EQ(
      paths(generated::manifest(root.path())),
      (std::vector<std::string>{"target/trov-project/p/p.gen/sources_1/ip/clk/clk_stub.vhdl"}));
  EXPECT_EQ(generated::prepare(root.path()), 0u);
}

}  // namespace
