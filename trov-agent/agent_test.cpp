// The agent's API over a real socket: the environment check that every operation runs first, the
// generated-file and object-store handlers, and the WebSocket operations, which drop a connection
// for another environment without any frame.
#include "trov-agent/agent.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "platform/fs/test_tree.hpp"
#include "platform/http/testing.hpp"
#include "platform/testing/temp_dir.hpp"
#include "tests/support/raw_client.hpp"
#include "tree-sync/digest.hpp"

namespace trov_agent {
namespace {

using platform::http::testing::CapturedLog;
using platform::http::testing::TestServer;
using test_support::Connection;
using test_support::request;
using test_support::websocket_request;

// The tree's root, made as the agent needs it at start-up.
std::filesystem::path made_root(const std::filesystem::path& root) {
  // Creates missing parents as well and accepts a directory that already stands. Returning the
  // path lets the call sit inside the context's initialiser, so the root exists before the members
  // listed after it are built.
  std::filesystem::create_directories(root);
  return root;
}

// Builds a context for environment "dev" with everything it writes kept below `dir`: tree, store,
// netrc and artifact target file. It starts with no artifact target and no object store, and the
// tests rely on both being absent.
std::shared_ptr<Context> make_context(const std::filesystem::path& dir) {
  // Only the sending half is kept, moved into the artifact target service below. The receiver ends
  // with this function, so nothing here watches for target changes.
  auto [sender, receiver] = platform::async::make_watch<ArtifactTarget>(std::nullopt);
  // Built in place: the context holds mutexes and cannot be moved.
  return std::shared_ptr<Context>(new Context{
      .environment = "dev",
      .kind = InstanceKind::Vivado,
      .root = made_root(dir / "tree"),
      .store = trov_sync::store::Store((dir / "store").string()),
      .netrc = dir / ".netrc",
      .artifact_target = ArtifactTargetService(dir / "artifact-target.json", std::move(sender)),
      .object_store = std::nullopt,
      .lock = {},
  });
}

// Runs the real API on a local port, with a fresh directory and log for each test. Tests send
// requests through `port()` and look at `context_` directly for effects that the responses don't
// show.
class AgentTest : public ::testing::Test {
 protected:
  AgentTest()
      : context_(make_context(tmp_.path())),
        server_(agent_api_description()->bind(context_), log_.logger()) {}
  std::uint16_t port() const { return server_.port(); }

  // The order of these four members matters. The context needs the directory's path, and the
  // server needs the context and the logger. Destruction runs in reverse, so the server goes
  // first, while the context, log and directory it uses still exist.
  platform::testing::TempDir tmp_;
  CapturedLog log_;
  std::shared_ptr<Context> context_;
  TestServer server_;
};

// One REST request. `rest` is the part of the target after "/environment/<name>/", so a test can
// pick the environment, and `operation` only labels a failed expectation.
struct Rest {
  const char* method;
  const char* rest;
  const char* body;
  const char* operation;
};

// The bodies and queries have to be well formed, because a body that can't be parsed is answered
// 400 before the environment is compared. A new REST operation needs a row here to have its
// environment check tested.
const std::vector<Rest> rest_endpoints = {
    {"POST", "sync/plan", R"({"entries":[]})", "sync_plan"},
    {"PUT", "sync/blob/0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", "x",
     "sync_blob"},
    {"POST", "sync/commit", R"({"entries":[]})", "sync_commit"},
    {"DELETE", "sync", "", "sync_clear"},
    {"PUT", "credentials", R"({"user":"u","token":"t"})", "put_credentials"},
    {"DELETE", "build-output", "", "clean_build_output"},
    {"GET", "artifact-target", "", "get_artifact_target"},
    {"POST", "generated", "", "generated_manifest"},
    {"GET", "generated/file?path=a", "", "generated_file"},
    {"GET", "object-store", "", "get_object_store"},
    {"PUT", "artifact-target",
     R"({"endpoint":"","port":1,"region":"r","bucket":"b","access_key_id":"i","secret_access_key":"s"})",
     "put_artifact_target"},
};

// Sends every row of the table to "Dev" while the agent serves "dev", then checks the answer, the
// warning, the completion record and the absence of side effects.
TEST_F(AgentTest, AnotherEnvironmentIsNotFound) {
  // Letter case makes another environment.
  for (const auto& endpoint : rest_endpoints) {
    auto response = request(port(), endpoint.method,
                            std::string("/environment/Dev/") + endpoint.rest, endpoint.body);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 404u) << endpoint.operation;
    // The body is compared as exact text, which pins the two-space indent and the field order. The
    // request id comes from the response header, since it can't be known in advance.
    EXPECT_EQ(response->body, "{\n  \"request_id\": \"" + response->header("x-request-id") +
                                  "\",\n  \"message\": \"Not Found\"\n}");
  }
  auto warnings = log_.records("request for an environment this agent does not serve");
  ASSERT_EQ(warnings.size(), rest_endpoints.size());
  EXPECT_EQ(warnings[0]["level"], 40);
  EXPECT_EQ(warnings[0]["serving"], "dev");
  EXPECT_EQ(warnings[0]["wanted"], "Dev");
  EXPECT_TRUE(warnings[0].contains("req_id"));
  auto completed = log_.wait_for("request completed", rest_endpoints.size());
  ASSERT_EQ(completed.size(), rest_endpoints.size());
  // The client is told only "Not Found". The names of both environments stay in the agent's log.
  for (const auto& record : completed) {
    EXPECT_EQ(record["response_code"], 404);
    EXPECT_EQ(record["error_message_external"], "Not Found");
    EXPECT_EQ(record["error_message_internal"], "this agent serves 'dev', not 'Dev'");
  }
  // Nothing was touched.
  EXPECT_FALSE(std::filesystem::exists(context_->netrc));
  // A valid PUT to artifact-target was among the requests, so a file here would mean that its
  // handler had run despite the mismatch.
  EXPECT_FALSE(std::filesystem::exists(context_->artifact_target.file()));
}

// Follows one generated file through the listing and the download, then asks for two paths that
// must be refused.
TEST_F(AgentTest, GeneratedFilesAreListedAndHandedOutBySafePath) {
  const auto file = context_->root / "target/ip/core/core.vhd";
  std::filesystem::create_directories(file.parent_path());
  // The stream is a temporary, so it is closed and flushed at the end of this statement, before
  // the agent reads the file.
  std::ofstream(file) << "entity core is end;";

  auto listing = request(port(), "POST", "/environment/dev/generated", "");
  ASSERT_TRUE(listing);
  EXPECT_EQ(listing->status, 200u);
  // Listed paths are relative to the root, and the same form is what the download's `path` query
  // takes.
  EXPECT_EQ(listing->json()["entries"][0]["path"], "target/ip/core/core.vhd");
  EXPECT_EQ(listing->json()["entries"][0]["executable"], false);
  auto reported = log_.wait_for("reporting generated ip");
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0]["files"], 1);
  EXPECT_EQ(reported[0]["stubs_written"], 0);

  auto bytes =
      request(port(), "GET", "/environment/dev/generated/file?path=target/ip/core/core.vhd", "");
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->status, 200u);
  EXPECT_EQ(bytes->header("content-type"), "application/octet-stream");
  EXPECT_EQ(bytes->body, "entity core is end;");

  struct Case {
    std::string path;
    unsigned status;
    std::string message;
  };
  // The first path contains "..", so it is refused for its form with 400 and quoted back. The
  // second is well formed but names no file, so it gets a plain 404, with the detail only in the
  // log.
  const Case cases[] = {
      {"target/ip/../x.vhd", 400u,
       "'target/ip/../x.vhd' is not a path this instance will hand out"},
      {"target/ip/none.vhd", 404u, "Not Found"},
  };
  for (const Case& c : cases) {
    auto refused = request(port(), "GET", "/environment/dev/generated/file?path=" + c.path, "");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, c.status) << c.path;
    EXPECT_EQ(refused->json()["message"], c.message) << c.path;
  }
  auto warnings = log_.wait_for("refusing a generated file", 2);
  ASSERT_EQ(warnings.size(), 2u);
  // The requests ran one after another, so index 1 is the second case.
  EXPECT_EQ(warnings[1]["path"], "target/ip/none.vhd");
  EXPECT_EQ(warnings[1]["error"], "no generated file at 'target/ip/none.vhd'");
}

// The fixture's context has no object store, so the request ends in 404 whatever kind it names.
TEST_F(AgentTest, AnInstanceWithoutAStoreHasNoObjectStoreKey) {
  auto response = request(port(), "GET", "/environment/dev/object-store?kind=talvex", "");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 404u);
  EXPECT_EQ(response->json()["message"], "Not Found");
  EXPECT_EQ(log_.wait_for("asked for an object store this instance does not run").size(), 1u);
}

// Builds its own context instead of using the fixture, because it needs an object store with a
// bucket map.
TEST(AgentObjectStore, TheKeyIsHandedOutWithTheBucketOfTheKind) {
  // The process id keeps test processes running at the same time out of each other's directories.
  const auto dir =
      std::filesystem::temp_directory_path() / ("agent-store-test-" + std::to_string(::getpid()));
  auto [sender, receiver] = platform::async::make_watch<ArtifactTarget>(std::nullopt);
  auto context = std::shared_ptr<Context>(new Context{
      .environment = "dev",
      .kind = InstanceKind::Artifact,
      .root = made_root(dir / "tree"),
      .store = trov_sync::store::Store((dir / "store").string()),
      .netrc = dir / ".netrc",
      .artifact_target = ArtifactTargetService(dir / "artifact-target.json", std::move(sender)),
      .object_store = garage::Store{.credentials = {"", 3900, "garage", "", "GKid", "secret"},
                                    .buckets = {{"vivado", "vivado-dev"}},
                                    .child = nullptr},
      .lock = {},
  });
  CapturedLog log;
  TestServer server(agent_api_description()->bind(context), log.logger());
  struct Case {
    std::string query;
    unsigned status;
    std::string bucket;
  };
  // The first two cases both lead to "vivado-dev", although the instance's own kind is Artifact.
  // "talvex" has no entry in the bucket map, so it gets 404.
  for (const Case& c : {Case{"", 200u, "vivado-dev"}, Case{"?kind=vivado", 200u, "vivado-dev"},
                        Case{"?kind=talvex", 404u, ""}}) {
    auto response = request(server.port(), "GET", "/environment/dev/object-store" + c.query, "");
    ASSERT_TRUE(response);
    ASSERT_EQ(response->status, c.status) << c.query;
    if (c.status != 200u) continue;
    EXPECT_EQ(response->body, R"({"endpoint":"","port":3900,"region":"garage","bucket":")" +
                                  c.bucket +
                                  R"(","access_key_id":"GKid","secret_access_key":"secret"})");
  }
  // Two of the three requests succeed, so exactly two hand-outs are logged.
  auto handed = log.wait_for("handing out the object store key", 2);
  ASSERT_EQ(handed.size(), 2u);
  EXPECT_EQ(handed[0]["bucket"], "vivado-dev");
  auto missing = log.wait_for("asked for a bucket that does not exist");
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_EQ(missing[0]["kind"], "talvex");
  auto completed = log.wait_for("request completed", 3);
  ASSERT_EQ(completed.size(), 3u);
  bool found = false;
  // Looks through all three records instead of relying on their order. `value` supplies a default
  // because a record may lack the internal message.
  for (const auto& record : completed)
    found |= record.value("error_message_internal", "") == "this store has no bucket for 'talvex'";
  EXPECT_TRUE(found);
  std::filesystem::remove_all(dir);
}

// Shows the order of the checks: the body is parsed first, so broken JSON gives 400 even for an
// environment not served here, and the mismatch is never logged.
TEST_F(AgentTest, MalformedBodyForAnotherEnvironmentIs400) {
  auto response = request(port(), "POST", "/environment/other/sync/commit", "{\"entries\":");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 400u);
  EXPECT_TRUE(
      response->json()["message"].get<std::string>().starts_with("unable to parse JSON body: "));
  EXPECT_TRUE(log_.records("request for an environment this agent does not serve").empty());
}

// These are requested without a query string, so the upgrade succeeds only while every query
// parameter of the three operations is optional.
const std::vector<std::string> sessions = {"driver/build", "bench/session", "vivado/session"};

// The environment is compared after the upgrade, so the client sees 101 and then the end of the
// connection, with no bytes between. The reason appears only in the log.
TEST_F(AgentTest, WebSocketForAnotherEnvironmentClosesWithoutAFrame) {
  for (const auto& rest : sessions) {
    Connection connection(port());
    connection.send(websocket_request("/environment/prod/" + rest));
    auto answer = connection.read_response();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 101u) << rest;
    EXPECT_TRUE(connection.at_end()) << rest;
  }
  auto failed = log_.wait_for("websocket operation failed", sessions.size());
  ASSERT_EQ(failed.size(), sessions.size());
  EXPECT_EQ(failed[0]["error"], "this agent serves 'dev', not 'prod'");
  EXPECT_EQ(log_.records("request for an environment this agent does not serve").size(),
            sessions.size());
  EXPECT_TRUE(log_.records("building the driver").empty());
}

// The query is parsed before the upgrade and before the environment check. The first target names
// "prod" and still gets 400, not 101 followed by a drop.
TEST_F(AgentTest, WebSocketWithABadQueryIs400AndNoUpgrade) {
  for (const char* target :
       {"/environment/prod/driver/build?release=1", "/environment/dev/bench/session?concurrency=",
        "/environment/dev/vivado/session?info_with_stack=yes"}) {
    Connection connection(port());
    connection.send(websocket_request(target));
    auto answer = connection.read_response();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 400u) << target;
    EXPECT_EQ(answer->header("upgrade"), "");
  }
  EXPECT_TRUE(log_.records("request for an environment this agent does not serve").empty());
}

// A commit rewrites the whole tree on the blocking pool, so the event loop that serves it goes on
// answering its other connections meanwhile. The test server hands connections to its two loops in
// turn: the first and the third of each round share a loop. The GET on the third is answered while
// the commit on the first still holds the tree lock; a commit run on the loop itself would hold the
// loop until it ends, and release the lock before the GET could be read, in every round. A machine
// busy enough to leave the test's own thread waiting until a commit is over gets another round,
// with twice the files.
TEST_F(AgentTest, ACommitOfALargeTreeDoesNotHoldUpItsLoop) {
  std::filesystem::create_directories(tmp_ / "tree");
  bool answered_during_a_commit = false;
  // Rounds use 20000, 40000, 80000 and at most 160000 files, and stop at the first answer that
  // arrives during a commit.
  for (int round = 0, files = 20000; round < 4 && !answered_during_a_commit; ++round, files *= 2) {
    // The round number changes the content and so the digest. Files left by an earlier round
    // therefore differ from the new manifest, and the commit has to write them again.
    const std::string content = "the same content in every file, round " + std::to_string(round);
    const auto digest = trov_sync::digest_bytes(content);
    // Puts the blob straight into the store, so the commit finds it without an upload. One blob
    // serves every path.
    ASSERT_TRUE(context_->store.put(digest, content).has_value());
    v1::TreeManifest manifest;
    for (int i = 0; i < files; ++i) {
      manifest.entries.push_back(v1::FileEntry{
          .path = "d" + std::to_string(i % 100) + "/f" + std::to_string(i), .digest = digest});
    }
    const std::string body = v1::to_json_text(manifest);

    Connection committing(port());  // one loop
    // Nothing is sent on this connection. It only takes the other loop's turn, so the three must
    // be opened in this order. With three per round the starting loop alternates, but the first
    // and third still match.
    Connection elsewhere(port());   // the other loop
    Connection same_loop(port());   // the first one again
    committing.send(
        "POST /environment/dev/sync/commit HTTP/1.1\r\nHost: agent\r\n"
        "Content-Type: application/json\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body);
    // The commit has begun once it holds the tree lock.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!context_->lock.is_locked()) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the commit never took the lock";
      std::this_thread::yield();
    }
    same_loop.send("GET /environment/dev/artifact-target HTTP/1.1\r\nHost: agent\r\n\r\n");
    auto answered = same_loop.read_response();
    // Must be sampled right after the answer and before the commit's response is read, since by
    // then the lock may be free whatever the loop did.
    answered_during_a_commit = context_->lock.is_locked();
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->status, 404u);

    auto committed = committing.read_response();
    ASSERT_TRUE(committed);
    ASSERT_EQ(committed->status, 200u) << committed->body;
    // Only the first round starts from an empty tree. In the second, 20000 of the 40000 paths
    // already exist, so the created count would be lower.
    if (round == 0) {
      EXPECT_EQ(committed->json()["created"], files);
    }
    // File 19907 lies in "d7" because 19907 % 100 is 7, and it is below 20000, so every round
    // writes it.
    EXPECT_EQ(platform::fs::testing::read_file((tmp_ / "tree/d7/f19907").string()), content);
  }
  EXPECT_TRUE(answered_during_a_commit) << "the request was answered only after the commit";
}

TEST(AgentSpec, DocumentListsTheFourteenOperations) {
  auto text = openapi_spec_text();
  ASSERT_TRUE(text);
  auto doc = nlohmann::ordered_json::parse(*text);
  std::vector<std::string> ids;
  // The ordered JSON type keeps the document's own order, which the comparison below depends on.
  // Operations are grouped by path, so `put_artifact_target` directly follows
  // `get_artifact_target`.
  for (const auto& [path, methods] : doc["paths"].items())
    for (const auto& [method, operation] : methods.items()) ids.push_back(operation["operationId"]);
  EXPECT_EQ(ids, (std::vector<std::string>{
                     "sync_plan", "sync_blob", "sync_commit", "sync_clear", "put_credentials",
                     "clean_build_output", "get_artifact_target", "put_artifact_target",
                     "generated_manifest", "generated_file", "get_object_store", "driver_build",
                     "bench_session", "vivado_session"}));
}

}  // namespace
}  // namespace trov_agent
