// File: trov-agent/context_test.cpp
#include "trov-agent/context.hpp"

#include <gtest/gtest.h>

#include <mutex>

namespace trov_agent {
namespace {

// Checks the environment test of Context through a real logger whose output lands in a string. The
// sink appends to a string it only refers to, so that string must outlive it; the test declares
// the string before the drain that owns the sink. The logger writes through the drain, and the
// test flushes before each look at the string.
struct CollectingSink : platform::log::Sink {
  explicit CollectingSink(std::string& text) : text(text) {}
  void write(std::string_view bytes) override { text += bytes; }
  std::string& text;
};

TEST(Context, EnvironmentCheckComparesBytesAndExplainsOnlyToTheLog) {
  std::string logged;
  auto drain = std::make_shared<platform::log::Drain>(
      std::make_unique<CollectingSink>(logged),
      platform::log::Format{
          .name = "trov-agent", .hostname = "h", .pid = 1, .clock = {}, .utc_offset = {}});
  const platform::log::Logger log(drain);
  auto [sender, receiver] = platform::async::make_watch<ArtifactTarget>(std::nullopt);
  const Context context{.environment = "prod",
                        .kind = InstanceKind::Vivado,
                        .root = "/tree",
                        .store = trov_sync::store::Store("/store"),
                        .netrc = "/root/.netrc",
                        .artifact_target = ArtifactTargetService("/target.json", std::move(sender)),
                        .object_store = std::nullopt,
                        .lock = {}};

  EXPECT_TRUE(context.check_environment("prod", log));
  log.flush();
  EXPECT_EQ(logged, "");

  // Differs from "prod" only in the case of its first letter, which is enough for a refusal
  // because the comparison is by bytes.
  const auto refused = context.check_environment("Prod", log);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, 404u);
  EXPECT_EQ(refused.error().error_code, std::nullopt);
  EXPECT_EQ(refused.error().external_message, "Not Found");
  EXPECT_EQ(refused.error().internal_message, "this agent serves 'prod', not 'Prod'");
  log.flush();
  EXPECT_NE(logged.find(R"("msg":"request for an environment this agent does not serve")"),
            std::string::npos);
  EXPECT_NE(logged.find(R"("level":40)"), std::string::npos);
  // The closing brace in the pattern requires the two pairs to end the record, in this order.
  EXPECT_NE(logged.find(R"("serving":"prod","wanted":"Prod"})"), std::string::npos);
}

}  // namespace
}  // namespace trov_agent
