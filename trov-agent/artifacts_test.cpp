// File: trov-agent/artifacts_test.cpp
#include "trov-agent/artifacts.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "platform/fs/test_tree.hpp"

namespace trov_agent::artifacts {
namespace {

using platform::fs::testing::mode_of;
using platform::fs::testing::read_file;
using platform::fs::testing::TempDir;
using platform::fs::testing::write_file;
using trov_api_types_versions::v1::S3Credentials;

// Shared fixture. The first test spells these values out as JSON, with the port as a bare number,
// so a changed value or field order has to be changed there too.
S3Credentials sample() {
  return S3Credentials{"http://10.0.0.7", 3900,       "garage",
                       "vivado-team-a",   "GK31c2f2", "0123secret"};
}

TEST(ArtifactTarget, RememberWritesThePrettyRecordWithModeSixHundred) {
  TempDir tmp;
  // With the mask cleared, the 0600 checked below has to come from remember() itself; under a mask
  // of 077 a file asked for with 0666 would also end up 0600. The mask belongs to the whole
  // process, so it is restored before the first ASSERT can leave the test.
  const mode_t old_mask = ::umask(0);
  // None of these directories exist yet, so remember() has to create them.
  const std::string path = tmp / "var/lib/trov-agent/artifact-target.json";
  auto remembered = remember(path, sample());
  ::umask(old_mask);
  ASSERT_TRUE(remembered.has_value()) << platform::report(remembered.error());
  EXPECT_EQ(
      read_file(path),
      "{\n  \"endpoint\": \"http://10.0.0.7\",\n  \"port\": 3900,\n  \"region\": \"garage\",\n"
      "  \"bucket\": \"vivado-team-a\",\n  \"access_key_id\": \"GK31c2f2\",\n"
      "  \"secret_access_key\": \"0123secret\"\n}");
  EXPECT_EQ(mode_of(path), 0600);
  // One entry means that no temporary file stays beside the record.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp / "var/lib/trov-agent"), {}), 1);
  auto recalled = recall(path);
  ASSERT_TRUE(recalled.has_value());
  EXPECT_EQ(*recalled, sample());
}

TEST(ArtifactTarget, RememberReplacesAnOlderFileWholeAndTightensItsMode) {
  TempDir tmp;
  const std::string path = tmp / "target.json";
  S3Credentials longer = sample();
  // The first record is made longer than the second, so writing over it without dropping the old
  // tail would fail the comparison.
  longer.bucket = std::string(200, 'b');
  ASSERT_TRUE(remember(path, longer).has_value());
  ::chmod(path.c_str(), 0644);
  // The file was just loosened to 0644, so the 0600 below proves that replacing it also resets the
  // mode.
  ASSERT_TRUE(remember(path, sample()).has_value());
  EXPECT_EQ(read_file(path), sample().serialize_pretty());
  EXPECT_EQ(mode_of(path), 0600);
}

TEST(ArtifactTarget, RememberReplacesALinkAndLeavesItsTargetAlone) {
  TempDir tmp;
  write_file(tmp / "elsewhere", "untouched", 0644);
  std::filesystem::create_symlink(tmp / "elsewhere", tmp / "target.json");
  ASSERT_TRUE(remember(tmp / "target.json", sample()).has_value());
  EXPECT_FALSE(std::filesystem::is_symlink(tmp / "target.json"));
  EXPECT_EQ(read_file(tmp / "elsewhere"), "untouched");
}

TEST(ArtifactTarget, RememberNamesTheDirectoryThatCannotBeCreated) {
  TempDir tmp;
  write_file(tmp / "blocked", "a file where a directory belongs", 0644);
  // A regular file stands where a parent directory is needed. The error names that directory, not
  // the target file.
  auto remembered = remember(tmp / "blocked/deeper/target.json", sample());
  ASSERT_FALSE(remembered.has_value());
  EXPECT_EQ(remembered.error().kind, ArtifactError::Kind::Write);
  EXPECT_EQ(remembered.error().message(), "writing " + (tmp / "blocked/deeper").string());

  // Here the parent is fine and the target path itself is a non-empty directory, so the message
  // names the path.
  std::filesystem::create_directories(tmp / "dir-at-path/x");
  remembered = remember(tmp / "dir-at-path", sample());
  ASSERT_FALSE(remembered.has_value());
  EXPECT_EQ(remembered.error().message(), "writing " + (tmp / "dir-at-path").string());
}

// Absence is a success holding an empty optional, which keeps it apart from a file that exists but
// cannot be used.
TEST(ArtifactTarget, RecallAnswersNothingWhereNoFileIs) {
  TempDir tmp;
  std::filesystem::create_directories(tmp / "a-directory");
  std::filesystem::create_symlink(tmp / "nowhere", tmp / "dangling");
  for (const std::filesystem::path& path :
       {tmp / "absent.json", tmp / "a-directory", tmp / "dangling"}) {
    auto recalled = recall(path);
    ASSERT_TRUE(recalled.has_value()) << path;
    EXPECT_FALSE(recalled->has_value()) << path;
  }
}

TEST(ArtifactTarget, RecallRefusesFilesThatHoldNoTarget) {
  TempDir tmp;
  // Empty text, valid JSON of the wrong shape and an object lacking fields all count as Corrupt.
  for (const std::string content : {"", "{}", "null", "[1,2]", "{\"endpoint\": \"x\"}"}) {
    write_file(tmp / "t.json", content, 0600);
    auto recalled = recall(tmp / "t.json");
    ASSERT_FALSE(recalled.has_value()) << content;
    EXPECT_EQ(recalled.error().kind, ArtifactError::Kind::Corrupt);
    EXPECT_EQ(platform::report(recalled.error()), "the stored artifact target is not readable");
  }
  // The byte 0xFF never occurs in valid UTF-8, and such content is reported as Read rather than
  // Corrupt.
  write_file(tmp / "t.json", "{\"endpoint\": \"\xff\"}", 0600);
  auto recalled = recall(tmp / "t.json");
  ASSERT_FALSE(recalled.has_value());
  EXPECT_EQ(recalled.error().kind, ArtifactError::Kind::Read);
  EXPECT_EQ(recalled.error().message(), "reading " + (tmp / "t.json").string());
}

}  // namespace
}  // namespace trov_agent::artifacts
