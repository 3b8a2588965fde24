// File: trov-agent/artifact_target_test.cpp
// The artifact-target service: puts that overlap still leave the file and the channel naming the
// same target, and a put that cannot write announces nothing.
#include "trov-agent/artifact_target.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <string>
#include <vector>

#include "platform/fs/test_tree.hpp"

namespace trov_agent {
namespace {

using platform::fs::testing::TempDir;
using platform::fs::testing::write_file;
using trov_api_types_versions::v1::S3Credentials;

S3Credentials target_named(std::string bucket) {
  return S3Credentials{"http://10.0.0.7", 3900, "garage", std::move(bucket), "GK31c2f2", "secret"};
}

TEST(ArtifactTargetService, OverlappingPutsLeaveTheFileAndTheChannelInStep) {
  TempDir tmp;
  auto [sender, receiver] = platform::async::make_watch<ArtifactTarget>(std::nullopt);
  ArtifactTargetService service(tmp / "artifact-target.json", std::move(sender));
  boost::asio::io_context loop;
  int succeeded = 0;
  // All puts start before any write ends: each waits for the one before it on the loop, and
  // their writes run on the blocking pool.
  for (int i = 0; i < 16; ++i) {
    boost::asio::co_spawn(
        loop,
        [&service, &succeeded, i]() -> boost::asio::awaitable<void> {
          auto put = co_await service.put(target_named("bucket-" + std::to_string(i)));
          if (put) ++succeeded;
        },
        boost::asio::detached);
  }
  loop.run();
  EXPECT_EQ(succeeded, 16);
  auto recalled = artifacts::recall(service.file());
  ASSERT_TRUE(recalled.has_value());
  ASSERT_TRUE(recalled->has_value());
  ASSERT_TRUE(service.current().has_value());
  EXPECT_EQ((*recalled)->bucket, service.current()->bucket);
  // Puts are served in arrival order, so the last one asked for is the one that stays.
  EXPECT_EQ(service.current()->bucket, "bucket-15");
  EXPECT_EQ(receiver.borrow()->bucket, "bucket-15");
}

TEST(ArtifactTargetService, AFailedWriteAnnouncesNothing) {
  TempDir tmp;
  write_file(tmp / "blocked", "a file where a directory should be");
  auto [sender, receiver] =
      platform::async::make_watch<ArtifactTarget>(ArtifactTarget(target_named("before")));
  ArtifactTargetService service(tmp / "blocked/artifact-target.json", std::move(sender));
  boost::asio::io_context loop;
  std::optional<std::expected<void, artifacts::ArtifactError>> outcome;
  boost::asio::co_spawn(
      loop,
      [&]() -> boost::asio::awaitable<void> {
        outcome = co_await service.put(target_named("after"));
      },
      boost::asio::detached);
  loop.run();
  ASSERT_TRUE(outcome.has_value());
  ASSERT_FALSE(outcome->has_value());
  EXPECT_EQ((*outcome).error().message(), "writing " + (tmp / "blocked").string());
  EXPECT_EQ(service.current()->bucket, "before");
  EXPECT_FALSE(receiver.has_changed());
}

}  // namespace
}  // namespace trov_agent
