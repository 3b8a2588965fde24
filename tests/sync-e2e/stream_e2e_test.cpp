// Blob uploads read as they arrive, end to end against the real `trov-agent serve`: a chunked body
// in odd pieces is stored whole, a body cut off or refused by the framework leaves nothing in the
// store, and a refused body is answered 400 even when it names another environment.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/http/testing.hpp"
#include "tests/sync-e2e/e2e_fixture.hpp"

namespace sync_e2e {
namespace {

namespace fs = std::filesystem;
using platform::http::testing::Connection;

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

}  // namespace
}  // namespace sync_e2e
