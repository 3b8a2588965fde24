// Blob uploads read as they arrive, end to end against the real `trov-agent serve`: a chunked body
// in odd pieces is stored whole, a body cut off or refused by the framework leaves nothing in the
// store, and a refused body is answered 400 even when it names another environment.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <filesystem>
#include <string>

#include "platform/http/testing.hpp"
#include "tests/support/raw_client.hpp"
#include "tests/sync-e2e/e2e_fixture.hpp"

namespace sync_e2e {
namespace {

namespace fs = std::filesystem;
using test_support::Connection;

std::string chunk(std::string_view data) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return size + std::string(data) + "\r\n";
}

class StreamedBlobEndToEnd : public AgentFixture {
 protected:
  std::uint16_t port() const {
    const std::string url = agent_->url();
    return static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
  }
  std::string put_header(const std::string& environment, const std::string& digest) const {
    return "PUT /environment/" + environment + "/sync/blob/" + digest +
           " HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
  }
};

TEST_F(StreamedBlobEndToEnd, AChunkedBlobIsStoredWholeAndCommitted) {
  start();
  std::string content(1'000'003, '\0');
  for (std::size_t i = 0; i < content.size(); ++i)
    content[i] = static_cast<char>(i * 31 + (i >> 11));
  const std::string digest = trov_sync::digest_bytes(content).text();
  Connection connection(port());
  connection.send(put_header("e2e", digest));
  std::size_t at = 0;
  for (std::size_t size : {1u, 65535u, 300001u, 7u}) {
    connection.send(chunk(std::string_view(content).substr(at, size)));
    at += size;
  }
  connection.send(chunk(std::string_view(content).substr(at)) + "0\r\n\r\n");
  auto answer = connection.read_response();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 204u);
  auto committed = client().commit(v1::TreeManifest{{{"big.bin", v1::Digest(digest), false}}});
  ASSERT_TRUE(committed.has_value()) << committed.error().message();
  EXPECT_EQ(read_file(root() + "/big.bin"), content);
}

TEST_F(StreamedBlobEndToEnd, RefusedOrCutOffBodiesLeaveNothingBehind) {
  start();
  const std::string content = "some content that is cut off";
  const std::string digest = trov_sync::digest_bytes(content).text();
  const std::string dir = store() + "/" + digest.substr(0, 2);
  {
    // The client goes away half way.
    Connection leaving(port());
    leaving.send(put_header("e2e", digest) + chunk(content.substr(0, 10)));
  }
  // A malformed chunked body: the framework's 400, for this environment and for another one
  // alike (the body is read before the environment is checked), and no record of the handler.
  for (const std::string environment : {"e2e", "E2E"}) {
    Connection connection(port());
    connection.send(put_header(environment, digest) + chunk(content.substr(0, 10)) + "zz\r\n");
    auto answer = connection.read_response();
    ASSERT_TRUE(answer) << environment;
    EXPECT_EQ(answer->status, 400u) << environment;
    EXPECT_TRUE(answer->json()["message"].get<std::string>().starts_with("malformed request: "))
        << answer->body;
  }
  // One record for each of the three requests, all refusals of the framework.
  auto completed = agent().wait_for("request completed", 3);
  ASSERT_EQ(completed.size(), 3u);
  for (const auto& record : completed) EXPECT_EQ(record["response_code"], 400);
  EXPECT_FALSE(fs::exists(dir));
  for (const auto& record : agent().records()) {
    EXPECT_NE(record["msg"], "rejected delivered content");
    EXPECT_NE(record["msg"], "request for an environment this agent does not serve");
  }
  // The same content delivered whole afterwards is stored.
  ASSERT_TRUE(client().put_blob(v1::Digest(digest), content).has_value());
  EXPECT_EQ(read_file(dir + "/" + digest.substr(2)), content);
}

// A request smuggled behind a header whose body length is unknown never runs: the tree it would
// clear stays, and the connection ends with the refusal. JSON bodies with anything but white space
// after their value are refused too.
TEST_F(StreamedBlobEndToEnd, ASmuggledRequestNeverRunsAndTrailingJsonIsRefused) {
  start();
  const std::string content = "kept";
  const std::string digest = trov_sync::digest_bytes(content).text();
  ASSERT_TRUE(client().put_blob(v1::Digest(digest), content).has_value());
  ASSERT_TRUE(client().commit(v1::TreeManifest{{{"kept.txt", v1::Digest(digest), false}}}));

  const std::string plan = R"({"entries":[]})";
  Connection connection(port());
  connection.send(
      "POST /environment/e2e/sync/plan HTTP/1.1\r\nHost: t\r\n"
      "Content-Type: application/json\r\nTransfer-Encoding: gzip\r\n\r\n" +
      plan + "DELETE /environment/e2e/sync HTTP/1.1\r\nHost: t\r\n\r\n");
  auto answer = connection.read_response();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 400u);
  EXPECT_EQ(answer->json()["message"],
            "malformed request: Transfer-Encoding whose final coding is not chunked");
  EXPECT_TRUE(connection.at_end());
  EXPECT_EQ(read_file(root() + "/kept.txt"), content);

  for (const std::string& trailing : {std::string("xyz"), plan, std::string("\0", 1)}) {
    auto refused = client().send("POST", "/sync/plan", plan + trailing);
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->status, 400);
    EXPECT_EQ(nlohmann::json::parse(refused->body)["message"],
              "unable to parse JSON body: trailing characters at line 1 column 15");
  }
}

// A thousand idle clients must not use up the agent's descriptors: started under the common soft
// limit of 1,024, the agent raises it and goes on answering a new client at once.
TEST_F(StreamedBlobEndToEnd, IdleConnectionsBeyondTheSoftDescriptorLimitLeaveNewClientsServed) {
  // This test itself holds the idle connections, so it needs room above 1,024 too.
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  ASSERT_GE(own.rlim_max, 1'300u) << "the hard descriptor limit leaves no room for the test";
  own.rlim_cur = own.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);

  AgentOptions limited = options();
  limited.descriptor_soft_limit = 1024;
  agent_ = std::make_unique<AgentProcess>(limited);
  std::vector<std::unique_ptr<Connection>> idle;
  for (int i = 0; i < 1'100; ++i) idle.push_back(std::make_unique<Connection>(port()));
  // The receive time-out of a test connection (10 s) is far below the agent's header time-out, so
  // an agent that could not accept would fail this rather than answer late.
  Connection fresh(port());
  fresh.send(
      "POST /environment/e2e/sync/plan HTTP/1.1\r\nHost: t\r\nContent-Length: 14\r\n"
      "Content-Type: application/json\r\n\r\n{\"entries\":[]}");
  auto answer = fresh.read_response();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200u);
  EXPECT_TRUE(agent_->records().empty() ||
              agent().output().find("cannot accept") == std::string::npos);
}

}  // namespace
}  // namespace sync_e2e
