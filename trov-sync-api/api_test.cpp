// The API contract over a real socket with a stand-in implementor that records what it was given:
// routing of the fourteen endpoints, extraction of path, query and body records (a refusal is
// answered 400 before the operation runs), the answer forms, and the OpenAPI document's shape.
#include "trov-sync-api/api.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <set>

#include "platform/http/testing.hpp"
#include "tests/support/raw_client.hpp"

namespace trov_sync_api {
namespace {

using platform::http::testing::CapturedLog;
using platform::http::testing::TestServer;
using test_support::Connection;
using test_support::request;

/// What the stand-in operations saw.
struct Seen {
  // Guards `calls` and `environment`, which `record` writes. The fields below are written outside
  // the lock, so a test reads them only after it has received the answer or close frame that the
  // operation sends once the write is done.
  std::mutex mutex;
  std::vector<std::string> calls;
  std::string environment;
  std::string digest;
  std::string bytes;
  v1::TreeManifest manifest;
  v1::Credentials credentials;
  v1::BenchQuery bench;
  void record(std::string call, std::string env) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(call));
    environment = std::move(env);
  }
};

// `Seen` has neither `serves` nor `check_environment`, so it does not model `ServesOneEnvironment`
// and the operations run for whatever environment the path names. The choice of `Bytes` for
// `sync_blob` and `generated_file` selects the `RawBody` and `BytesAnswer` registrations; the
// streamed and file forms are not exercised here. The answers are fixed values that the tests
// compare literally.
struct StandInApi {
  using Context = Seen;
  using Rq = RequestContext<Seen>;

  // Keeps the manifest so that a test can check what the body reader filled in. `sync_commit`
  // takes a manifest too but drops it, so `Seen::manifest` holds what the last plan request sent.
  static HttpResult<v1::SyncPlan> sync_plan(Rq& rq, EnvironmentPathParam path,
                                            v1::TreeManifest manifest) {
    rq.context->record("sync_plan", path.environment);
    rq.context->manifest = manifest;
    co_return v1::SyncPlan{{v1::Digest("ab"), v1::Digest("cd")}};
  }
  static HttpResult<NoContent> sync_blob(Rq& rq, BlobPathParam path, Bytes bytes) {
    rq.context->record("sync_blob", path.environment);
    // The digest is kept as the path's text, which lets a test show that extraction accepts a
    // segment that is not hexadecimal.
    rq.context->digest = path.digest.text();
    rq.context->bytes = bytes;
    co_return NoContent{};
  }
  static HttpResult<v1::CommitResult> sync_commit(Rq& rq, EnvironmentPathParam path,
                                                  v1::TreeManifest) {
    rq.context->record("sync_commit", path.environment);
    // The values stand in the order created, updated, deleted, unchanged. They differ from one
    // another so that two swapped members would show in the answer's JSON.
    co_return v1::CommitResult{1, 0, 2, 5};
  }
  static HttpResult<v1::CommitResult> sync_clear(Rq& rq, EnvironmentPathParam path) {
    rq.context->record("sync_clear", path.environment);
    co_return v1::CommitResult{};
  }
  static HttpResult<NoContent> put_credentials(Rq& rq, EnvironmentPathParam path,
                                               v1::Credentials credentials) {
    rq.context->record("put_credentials", path.environment);
    rq.context->credentials = credentials;
    co_return NoContent{};
  }
  static HttpResult<v1::CleanResult> clean_build_output(Rq& rq, EnvironmentPathParam path) {
    rq.context->record("clean_build_output", path.environment);
    co_return v1::CleanResult{true, 42};
  }
  static HttpResult<v1::S3Credentials> get_artifact_target(Rq& rq, EnvironmentPathParam path) {
    rq.context->record("get_artifact_target", path.environment);
    // The one operation here that fails, to show that an operation's own `HttpError` becomes the
    // status of the answer: the client sees 404 although the route exists and the call is
    // recorded.
    co_return std::unexpected(HttpError::not_found("never told"));
  }
  static HttpResult<v1::TreeManifest> generated_manifest(Rq& rq, EnvironmentPathParam path) {
    rq.context->record("generated_manifest", path.environment);
    co_return v1::TreeManifest{};
  }
  static HttpResult<Bytes> generated_file(Rq& rq, EnvironmentPathParam path,
                                          v1::GeneratedFileQuery query) {
    rq.context->record("generated_file", path.environment);
    co_return "bytes of " + query.path;
  }
  static HttpResult<v1::S3Credentials> get_object_store(Rq& rq, EnvironmentPathParam path,
                                                        v1::ObjectStoreQuery) {
    rq.context->record("get_object_store", path.environment);
    // The values follow the member order of the JSON answer: endpoint, port, region, bucket,
    // access key id, secret access key.
    co_return v1::S3Credentials{"", 3900, "garage", "b", "id", "secret"};
  }
  static HttpResult<NoContent> put_artifact_target(Rq& rq, EnvironmentPathParam path,
                                                   v1::S3Credentials) {
    rq.context->record("put_artifact_target", path.environment);
    co_return NoContent{};
  }
  // The three sessions record first and close afterwards. A client that has read the close frame
  // can therefore rely on the call being in `calls`. Code 1000 is WebSocket's normal closure.
  static SessionResult driver_build(Rq rq, EnvironmentPathParam path, v1::DriverBuildQuery,
                                    WebSocket ws) {
    rq.context->record("driver_build", path.environment);
    co_await ws.close(1000, "driver");
    co_return std::expected<void, HttpError>{};
  }
  static SessionResult bench_session(Rq rq, EnvironmentPathParam path, v1::BenchQuery query,
                                     WebSocket ws) {
    rq.context->record("bench_session", path.environment);
    // Stored before the close for the same reason: the test reads `bench` once the frame has
    // arrived.
    rq.context->bench = query;
    co_await ws.close(1000, "bench");
    co_return std::expected<void, HttpError>{};
  }
  static SessionResult vivado_session(Rq rq, EnvironmentPathParam path, v1::VivadoSessionQuery,
                                      WebSocket ws) {
    rq.context->record("vivado_session", path.environment);
    co_await ws.close(1000, "vivado");
    co_return std::expected<void, HttpError>{};
  }
};

// Checks the signatures on their own, so that a mismatch is reported here rather than from inside
// the templates that build the description.
static_assert(TrovSyncApi<StandInApi>);

// googletest constructs the fixture anew for each test, so every test starts with its own server
// on its own port and an empty record of calls.
class ApiTest : public ::testing::Test {
 protected:
  ApiTest()
      : seen_(std::make_shared<Seen>()),
        server_(trov_sync_api_mod::api_description<StandInApi>()->bind(seen_), log_.logger()) {}
  std::uint16_t port() const { return server_.port(); }
  // Returns a copy taken under the lock, so the caller can compare it or take its last entry while
  // the server goes on running.
  std::vector<std::string> calls() {
    std::lock_guard lock(seen_->mutex);
    return seen_->calls;
  }

  // The declaration order matters: members are initialised in this order, and `server_` is built
  // from both `log_` and `seen_`. Destruction runs in reverse, so the server goes before the log
  // it writes to.
  CapturedLog log_;
  std::shared_ptr<Seen> seen_;
  TestServer server_;
};

// Sixteen hexadecimal digits repeated four times, 64 characters in all.
constexpr const char* digest64 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST_F(ApiTest, EveryOperationIsReachedByItsMethodAndPath) {
  std::string manifest = R"({"entries":[{"path":"a","digest":"x","executable":true}]})";
  std::string s3 =
      R"({"endpoint":"","port":1,"region":"r","bucket":"b","access_key_id":"i","secret_access_key":"s"})";
  // `rest` is the target after "/environment/dev/". `answer` is compared for status 200 alone, so
  // the rows with 204 and 404 leave it empty.
  struct Case {
    const char* method;
    std::string rest;
    std::string body;
    unsigned status;
    const char* operation;
    std::string answer;
  };
  // One row for each of the eleven request–response operations; the three WebSocket operations
  // have a test of their own because they need an upgrade.
  std::vector<Case> cases = {
      {"POST", "sync/plan", manifest, 200, "sync_plan", R"({"missing":["ab","cd"]})"},
      {"PUT", std::string("sync/blob/") + digest64, "content", 204, "sync_blob", ""},
      {"POST", "sync/commit", manifest, 200, "sync_commit",
       R"({"created":1,"updated":0,"deleted":2,"unchanged":5})"},
      {"DELETE", "sync", "", 200, "sync_clear",
       R"({"created":0,"updated":0,"deleted":0,"unchanged":0})"},
      {"PUT", "credentials", R"({"user":"u","token":"t"})", 204, "put_credentials", ""},
      {"DELETE", "build-output", "", 200, "clean_build_output", R"({"existed":true,"bytes":42})"},
      {"GET", "artifact-target", "", 404, "get_artifact_target", ""},
      {"POST", "generated", "", 200, "generated_manifest", R"({"entries":[]})"},
      {"GET", "generated/file?path=a/b.vhdl", "", 200, "generated_file", "bytes of a/b.vhdl"},
      {"GET", "object-store?kind=talvex", "", 200, "get_object_store",
       R"({"endpoint":"","port":3900,"region":"garage","bucket":"b","access_key_id":"id","secret_access_key":"secret"})"},
      {"PUT", "artifact-target", s3, 204, "put_artifact_target", ""},
  };
  for (const auto& c : cases) {
    auto response = request(port(), c.method, "/environment/dev/" + c.rest, c.body);
    // Stops the test when there is no answer, since the following lines dereference it.
    ASSERT_TRUE(response) << c.rest;
    EXPECT_EQ(response->status, c.status) << c.method << " " << c.rest << " " << response->body;
    if (c.status == 200) {
      EXPECT_EQ(response->body, c.answer) << c.rest;
      // Among the rows answered 200, the generated file is the one sent as raw bytes; the others
      // are JSON records.
      EXPECT_EQ(response->header("content-type"), c.rest.starts_with("generated/file")
                                                      ? "application/octet-stream"
                                                      : "application/json");
    }
    if (c.status == 204) {
      // HTTP forbids a Content-Length header in a 204 answer, so not even a length of 0 may be
      // sent.
      EXPECT_EQ(response->header("content-length"), "");
    }
    ASSERT_FALSE(calls().empty());
    // Requests go out one at a time, so the last entry belongs to this row. For the 404 row this
    // tells the operation's own refusal from a path that matched no endpoint.
    EXPECT_EQ(calls().back(), c.operation);
  }
  // The record outlives the loop, so these fields still hold what the blob, plan and credentials
  // rows sent. The later rows do not overwrite them.
  EXPECT_EQ(seen_->digest, digest64);
  EXPECT_EQ(seen_->bytes, "content");
  EXPECT_EQ(seen_->manifest.entries.size(), 1u);
  EXPECT_EQ(seen_->credentials, (v1::Credentials{"u", "t"}));
}

// Tells the two refusals apart: a path that some endpoint has, asked with another method, is
// answered 405, and a path that no endpoint has is answered 404. "sync/blob" is in the second
// group because its digest segment is missing.
TEST_F(ApiTest, PathsAndMethodsThatAreNoEndpoint) {
  struct Case {
    const char* method;
    const char* target;
    unsigned status;
  };
  for (auto c : std::initializer_list<Case>{
           {"GET", "/environment/dev/sync", 405},  // only DELETE is sync_clear
           {"POST", "/environment/dev/sync", 405},
           {"GET", "/environment/dev/generated", 405},  // generated_manifest is a POST
           {"DELETE", "/environment/dev/artifact-target", 405},
           {"GET", "/environment/dev/sync/blob", 404},
           {"GET", "/environment/dev", 404},
           {"GET", "/environment/dev/unknown", 404},
       }) {
    auto response = request(port(), c.method, c.target);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, c.status) << c.method << " " << c.target;
  }
  EXPECT_TRUE(calls().empty());
}

TEST_F(ApiTest, MalformedRequestsAreRefusedBeforeTheOperation) {
  struct Case {
    const char* method;
    std::string target;
    std::string body;
    std::vector<std::string> headers;
    // The beginning of the expected message; where a row stops at a colon, the detail that follows
    // is left open.
    std::string message;
  };
  // The rows with a faulty content type carry a valid body, so the refusal can come from the
  // header alone. Port 65536 is one more than 16 bits hold, and it is refused by name even though
  // the members after it are missing too: the record is judged as it is read.
  std::vector<Case> cases = {
      {"POST", "sync/plan", "{", {}, "unable to parse JSON body: "},
      {"POST", "sync/plan", "", {}, "unable to parse JSON body: "},
      {"PUT",
       "credentials",
       R"({"user":"u"})",
       {},
       "unable to parse JSON body: missing field `token`"},
      {"PUT",
       "credentials",
       R"({"user":"u","token":"t"})",
       {"Content-Type: text/plain"},
       "unsupported content-type: text/plain"},
      {"PUT",
       "credentials",
       R"({"user":"u","token":"t"})",
       {"Content-Type: application/x-www-form-urlencoded"},
       "expected content type \"application/json\", got \"application/x-www-form-urlencoded\""},
      {"PUT",
       "credentials",
       R"({"user":"u","token":"t"})",
       {"Content-Type: application/j\xc3\xa9son"},
       "invalid content type: failed to convert header to a str"},
      {"PUT",
       "artifact-target",
       R"({"endpoint":"","port":65536})",
       {},
       "unable to parse JSON body: port: "},
      {"GET", "generated/file", "", {}, "unable to parse query string: missing field `path`"},
      {"GET",
       "generated/file?path=a&path=b",
       "",
       {},
       "unable to parse query string: duplicate field `path`"},
      {"GET", "object-store?kind=Vivado", "", {}, "unable to parse query string: "},
  };
  for (const auto& c : cases) {
    // Sent to another environment: the body is read before any check could run.
    auto response = request(port(), c.method, "/environment/other/" + c.target, c.body, c.headers);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 400u) << c.target;
    std::string message = response->json()["message"];
    EXPECT_TRUE(message.starts_with(c.message)) << message;
  }
  // Checked once after all the rows, so a single operation reached by any of them fails the test.
  EXPECT_TRUE(calls().empty());
}

// Three pipelined requests, of which the first and third are faulty. The reader may stop feeding
// at a fault, yet the rest of that body must still be consumed, or the next request line would be
// looked for in the middle of it.
TEST_F(ApiTest, JsonBodiesAreReadAsTheyArriveWithTheWholeBodysVerdict) {
  // Chunks cut inside names, values and white space; the second request follows on the same
  // connection, so the first must have been read exactly to its end.
  auto chunked = [](std::string_view target, std::string_view body, std::size_t step) {
    std::string out = "POST " + std::string(target) +
                      " HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n";
    // `substr` shortens the last piece to what is left: a body of 10 bytes with step 3 goes out as
    // pieces of 3, 3, 3 and 1.
    for (std::size_t at = 0; at < body.size(); at += step) {
      std::string_view piece = body.substr(at, step);
      char size[16];
      // The chunked coding gives each size in hexadecimal, without a prefix, on a line before its
      // bytes; the chunk of size 0 added at the end closes the body.
      std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
      out += size;
      out += piece;
      out += "\r\n";
    }
    return out + "0\r\n\r\n";
  };
  const std::string faulty = "{\"entries\": [\n  {\"path\": \"a\", \"executable\": true}\n]}";
  const std::string good = std::string("{\"entries\":[{\"path\":\"a/b\",\"digest\":\"") + digest64 +
                           "\",\"executable\":false}]} \n";
  Connection connection(port());
  // Sent in one go on one connection, with steps 3, 7 and 5 so that the cuts fall in different
  // places.
  connection.send(chunked("/environment/dev/sync/commit", faulty, 3) +
                  chunked("/environment/dev/sync/plan", good, 7) +
                  chunked("/environment/dev/sync/commit", good + "x", 5));
  auto refused = connection.read_response();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400u);
  EXPECT_EQ(refused->json()["message"],
            "unable to parse JSON body: entries[0]: missing field `digest` at line 2 column 35");
  auto planned = connection.read_response();
  ASSERT_TRUE(planned);
  EXPECT_EQ(planned->status, 200u);
  auto trailing = connection.read_response();
  ASSERT_TRUE(trailing);
  EXPECT_EQ(trailing->status, 400u);
  EXPECT_EQ(trailing->json()["message"],
            "unable to parse JSON body: trailing characters at line 2 column 1");
  // The plan is the one request that got through: neither faulty commit reached its operation,
  // although the text of the last is a complete manifest followed by one character.
  EXPECT_EQ(calls(), std::vector<std::string>{"sync_plan"});
  ASSERT_EQ(seen_->manifest.entries.size(), 1u);
  EXPECT_EQ(seen_->manifest.entries[0].path, "a/b");
}

TEST(JsonBodyLimit, TheBodyLimitIsAnsweredBeforeTheBodysOwnFaults) {
  CapturedLog log;
  auto seen = std::make_shared<Seen>();
  // Builds its own server instead of using the fixture, to pass 64 as the body limit. The
  // credentials endpoint declares `small_body_limit` as well, and the message checked below shows
  // that the server's 64 is the one applied.
  TestServer server(trov_sync_api_mod::api_description<StandInApi>()->bind(seen), log.logger(), 64);
  // 9 characters before the name, 100 in it and 14 after it make 123 bytes, well over 64. The two
  // other bodies have 101 and 103.
  const std::string big = "{\"user\":\"" + std::string(100, 'u') + "\",\"token\":\"t\"}";
  // Refused by its content type, by its text and by nothing at all: the limit answers each.
  const std::vector<std::vector<std::string>> headers = {
      {"Content-Type: text/plain"}, {}, {"Content-Type: application/json"}};
  // Three headers with three bodies make nine requests. Each has to get the same message, so a
  // fault found early in the header or the text must not be answered before the size is known.
  for (const auto& header : headers) {
    for (const std::string& body :
         {big, "{" + std::string(100, ' '), "xyz" + std::string(100, ' ')}) {
      auto response = request(server.port(), "PUT", "/environment/dev/credentials", body, header);
      ASSERT_TRUE(response);
      EXPECT_EQ(response->status, 400u);
      EXPECT_EQ(response->json()["message"], "request body exceeded maximum size of 64 bytes");
    }
  }
  // Without the fixture's `calls()`, the lock is taken here directly.
  std::lock_guard lock(seen->mutex);
  EXPECT_TRUE(seen->calls.empty());
}

TEST_F(ApiTest, JsonBodyWithCharsetAndNoContentTypeIsRead) {
  // Media types compare without regard to case and the charset parameter is accepted, so this
  // counts as JSON.
  auto with_charset =
      request(port(), "PUT", "/environment/dev/credentials", R"({"user":"u","token":"t"})",
              {"Content-Type: Application/JSON; charset=utf-8"});
  ASSERT_TRUE(with_charset);
  EXPECT_EQ(with_charset->status, 204u);
  // A blob is raw bytes whatever its content type.
  auto blob = request(port(), "PUT", "/environment/dev/sync/blob/nothex", "{not json",
                      {"Content-Type: text/plain"});
  ASSERT_TRUE(blob);
  EXPECT_EQ(blob->status, 204u);
  // The segment arrives unchanged, with no check of its form during extraction.
  EXPECT_EQ(seen_->digest, "nothex");
}

TEST_F(ApiTest, WebSocketEndpointsUpgradeAndRefuseBadQueries) {
  for (auto [rest, operation] : std::initializer_list<std::pair<const char*, const char*>>{
           {"driver/build?release=true&args=--locked", "driver_build"},
           {"bench/session?concurrency=%2B8&ignore=a,b", "bench_session"},
           {"vivado/session?verbose=false", "vivado_session"}}) {
    // A new connection for each session, since an upgraded one no longer carries HTTP requests.
    Connection connection(port());
    connection.send(test_support::websocket_request(std::string("/environment/dev/") + rest));
    auto answer = connection.read_response();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 101u) << rest;
    // The two bytes of a frame's header suffice to recognise it. Waiting for them also ensures
    // that the operation has recorded its call before `calls()` is read below.
    auto frame = connection.read_bytes(2);
    ASSERT_EQ(frame.size(), 2u);
    // 0x80 marks the final fragment and 0x08 is the close opcode, so the first frame sent is the
    // operation's close.
    EXPECT_EQ(static_cast<unsigned char>(frame[0]), 0x88);
    EXPECT_EQ(calls().back(), operation);
  }
  // "%2B8" decodes to "+8", which is read as 8. A bare "+" would not do in the query, because form
  // encoding turns it into a space.
  EXPECT_EQ(seen_->bench.concurrency, 8u);

  // An upper-case boolean, a negative count and a name without a value. Extraction comes before
  // the upgrade, so the client gets an ordinary 400 with a JSON message instead of 101.
  for (const char* rest :
       {"driver/build?release=TRUE", "bench/session?concurrency=-1", "vivado/session?verbose"}) {
    Connection connection(port());
    connection.send(test_support::websocket_request(std::string("/environment/dev/") + rest));
    auto answer = connection.read_response();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 400u) << rest;
    EXPECT_TRUE(
        answer->json()["message"].get<std::string>().starts_with("unable to parse query string: "));
  }
  // Three calls from the first loop and none from the second.
  EXPECT_EQ(calls().size(), 3u);
}

// ---- The OpenAPI document
// ------------------------------------------------------------------------

nlohmann::ordered_json document() {
  // Built from the registrations alone, without a server; a registration error would come back
  // here in place of the text.
  auto text = openapi_spec_text<StandInApi>();
  EXPECT_TRUE(text);
  return nlohmann::ordered_json::parse(*text);
}

TEST(OpenApi, ListsTheFourteenOperations) {
  struct Row {
    const char* id;
    const char* method;
    const char* path;
    const char* status;
  };
  // Methods are in lower case because they are compared with the document's keys. The fourteen
  // rows cover thirteen paths: "artifact-target" has both a `get` and a `put`.
  const std::vector<Row> golden = {
      {"sync_plan", "post", "/environment/{environment}/sync/plan", "200"},
      {"sync_blob", "put", "/environment/{environment}/sync/blob/{digest}", "204"},
      {"sync_commit", "post", "/environment/{environment}/sync/commit", "200"},
      {"sync_clear", "delete", "/environment/{environment}/sync", "200"},
      {"put_credentials", "put", "/environment/{environment}/credentials", "204"},
      {"clean_build_output", "delete", "/environment/{environment}/build-output", "200"},
      {"get_artifact_target", "get", "/environment/{environment}/artifact-target", "200"},
      {"generated_manifest", "post", "/environment/{environment}/generated", "200"},
      {"generated_file", "get", "/environment/{environment}/generated/file", "200"},
      {"get_object_store", "get", "/environment/{environment}/object-store", "200"},
      {"put_artifact_target", "put", "/environment/{environment}/artifact-target", "204"},
      {"driver_build", "get", "/environment/{environment}/driver/build", "101"},
      {"bench_session", "get", "/environment/{environment}/bench/session", "101"},
      {"vivado_session", "get", "/environment/{environment}/vivado/session", "101"},
  };
  auto doc = document();
  EXPECT_EQ(doc["openapi"], "3.0.3");
  EXPECT_EQ(doc["info"],
            (nlohmann::ordered_json{{"title", "TROV agent API"}, {"version", "1.0.0"}}));
  EXPECT_FALSE(doc.contains("tags"));
  EXPECT_FALSE(doc.contains("servers"));

  std::set<std::string> seen_ids;
  std::size_t operations = 0;
  for (const auto& [path, methods] : doc["paths"].items())
    for (const auto& [method, operation] : methods.items()) {
      ++operations;
      EXPECT_FALSE(operation.contains("tags")) << operation["operationId"];
      seen_ids.insert(operation["operationId"].get<std::string>());
    }
  // The equal count, together with the lookup of each row below, shows that the document has these
  // operations and no others.
  EXPECT_EQ(operations, golden.size());
  for (const auto& row : golden) {
    // Checked before indexing, because `[]` on a JSON object that is not const inserts a null for
    // a missing key instead of failing.
    ASSERT_TRUE(doc["paths"].contains(row.path)) << row.path;
    ASSERT_TRUE(doc["paths"][row.path].contains(row.method)) << row.id;
    const auto& operation = doc["paths"][row.path][row.method];
    EXPECT_EQ(operation["operationId"], row.id);
    EXPECT_TRUE(operation["responses"].contains(row.status)) << row.id;
    const auto& text = endpoint_text(row.id);
    EXPECT_EQ(operation["summary"], text.summary);
    // An operation without a description must lack the key altogether, rather than carry a null or
    // an empty text.
    if (text.description) {
      EXPECT_EQ(operation["description"], *text.description);
    } else {
      EXPECT_FALSE(operation.contains("description"));
    }
  }
}

TEST(OpenApi, DocumentsParametersBodiesAndSchemas) {
  auto doc = document();
  const auto& blob = doc["paths"]["/environment/{environment}/sync/blob/{digest}"]["put"];
  ASSERT_EQ(blob["parameters"].size(), 2u);
  // The digest comes first although the environment precedes it in the path: the parameters follow
  // the properties of the record's schema, not the order of the segments.
  EXPECT_EQ(blob["parameters"][0]["name"], "digest");
  EXPECT_EQ(blob["parameters"][0]["in"], "path");
  EXPECT_EQ(blob["parameters"][0]["description"],
            "The digest of the content in the body, which is verified on arrival rather than "
            "taken at face value.");
  EXPECT_TRUE(blob["requestBody"]["content"].contains("application/octet-stream"));

  const auto& plan = doc["paths"]["/environment/{environment}/sync/plan"]["post"];
  EXPECT_EQ(plan["requestBody"]["content"]["application/json"]["schema"]["$ref"],
            "#/components/schemas/TreeManifest");
  EXPECT_EQ(plan["responses"]["200"]["content"]["application/json"]["schema"]["$ref"],
            "#/components/schemas/SyncPlan");

  const auto& bench = doc["paths"]["/environment/{environment}/bench/session"]["get"];
  std::vector<std::string> names;
  // Path and query parameters share one list, with the path record's first, since the extractors
  // describe themselves in argument order.
  for (const auto& p : bench["parameters"]) names.push_back(p["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"environment", "concurrency", "filter", "ignore",
                                             "standard"}));
  EXPECT_FALSE(bench.contains("requestBody"));

  for (const char* name : {"TreeManifest", "FileEntry", "SyncPlan", "CommitResult", "CleanResult",
                           "Credentials", "S3Credentials", "TargetKind"})
    EXPECT_TRUE(doc["components"]["schemas"].contains(name)) << name;
  // Every reference resolves.
  std::function<void(const nlohmann::ordered_json&)> check = [&](const nlohmann::ordered_json& j) {
    // Held in a `std::function` so that the lambda can call itself. Strings, numbers and other
    // plain values match neither branch and end the descent.
    if (j.is_object()) {
      if (j.contains("$ref")) {
        std::string ref = j["$ref"];
        // The name is what follows the last slash: "#/components/schemas/SyncPlan" gives
        // "SyncPlan", looked up among the schemas. A reference with another prefix is looked up
        // among the responses.
        auto slash = ref.rfind('/');
        auto section = ref.starts_with("#/components/schemas/") ? "schemas" : "responses";
        EXPECT_TRUE(doc["components"][section].contains(ref.substr(slash + 1))) << ref;
      }
      for (const auto& [k, v] : j.items()) check(v);
    } else if (j.is_array()) {
      for (const auto& v : j) check(v);
    }
  };
  check(doc);
}

TEST(OpenApi, TextIsPrettyWithOneTrailingNewline) {
  auto text = openapi_spec_text<StandInApi>();
  ASSERT_TRUE(text);
  // Fixes the two-space indentation and the place of `openapi` as the first member, which depends
  // on the JSON type keeping insertion order.
  EXPECT_TRUE(text->starts_with("{\n  \"openapi\": \"3.0.3\",\n"));
  EXPECT_TRUE(text->ends_with("}\n"));
  // Together with the check above, this leaves exactly one newline at the end.
  EXPECT_FALSE(text->ends_with("\n\n"));
  // The texts keep their own characters rather than escapes.
  EXPECT_NE(text->find("no help — a commit"), std::string::npos);
}

}  // namespace
}  // namespace trov_sync_api
