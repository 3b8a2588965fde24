// File: trov-agent/garage/garage_test.cpp
// The object store's bring-up and provisioning. The store is the Garage STAND-IN
// (tests/standins/garage: admin API, layout commands, S3 verified by botocore), started by a test
// launcher; its journal tells which calls and commands the agent made.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>

#include "platform/async/blocking.hpp"
#include "platform/fs/test_tree.hpp"
#include "platform/fs/whole_file.hpp"
#include "platform/log/logger.hpp"
#include "platform/testing/pinned.hpp"
#include "trov-agent/garage/store.hpp"
#include "trov-agent/garage/testing.hpp"

namespace {

namespace asio = boost::asio;
namespace garage = trov_agent::garage;
using garage::GarageError;
using garage::testing::free_port;
using garage::testing::read;
using garage::testing::run;
using garage::testing::StandInLauncher;
using garage::testing::StringSink;
using platform::fs::testing::TempDir;

/// A garage directory with free ports, a faults file, a quiet logger and quick time-outs.
class GarageTest : public ::testing::Test {
 protected:
  // The initializers use `dir_` and `log_lines_`, so both must be built before the drain and the
  // launcher. An empty faults object is written at once, so the file named in the launcher's
  // environment exists before the first start.
  GarageTest()
      : drain_(std::make_shared<platform::log::Drain>(std::make_unique<StringSink>(&log_lines_),
                                                      platform::log::Format{})),
        log_(drain_),
        launcher_(TROV_GARAGE_STANDIN, {{"GARAGE_STANDIN_FAULTS", dir_ / "faults.json"}}) {
    settings_.root = dir_ / "garage";
    settings_.s3_port = free_port();
    settings_.admin_port = free_port();
    settings_.rpc_port = free_port();
    faults(nlohmann::json::object());
  }

  // Replaces the earlier faults as a whole. The temporary stream closes at the end of the
  // statement, so the file is complete on disk before a following start().
  void faults(const nlohmann::json& value) { std::ofstream(dir_ / "faults.json") << value.dump(); }

  // Runs the whole bring-up to its end and hands back the result. The environment name "env" is
  // what gives the buckets their names, such as "talvex-env". The returned Store owns the server,
  // so a test keeps Garage running for just as long as it holds the value.
  std::expected<garage::Store, GarageError> start(garage::AdminTiming timing = {
                                                      // Generous: Python starts slowly on a
                                                      // loaded machine.
                                                      .ready_within = std::chrono::seconds(60),
                                                      .pause = std::chrono::milliseconds(50),
                                                      .call_limit = std::chrono::seconds(20)}) {
    return run(garage::start(settings_, "env", log_, launcher_, timing));
  }

  /// The stand-in's journal entries of one event kind.
  std::vector<nlohmann::json> journal(const std::string& event) {
    std::vector<nlohmann::json> out;
    // Read anew on each call, and from the current `settings_.root`: a test that changes the root
    // sees the other directory's journal. Entries of earlier starts in the same directory are
    // still there, so counts add up over restarts.
    std::istringstream lines(read(settings_.root / "meta/journal.jsonl"));
    for (std::string line; std::getline(lines, line);) {
      auto entry = nlohmann::json::parse(line);
      if (entry["event"] == event) out.push_back(entry);
    }
    return out;
  }

  std::vector<std::string> log_messages() {
    // Records pass through the drain before they reach `log_lines_`, so they must be flushed out
    // before the string is read. The string is not cleared, so a later call returns the messages
    // of earlier starts too.
    log_.flush();
    std::vector<std::string> out;
    std::istringstream lines(log_lines_);
    for (std::string line; std::getline(lines, line);)
      out.push_back(nlohmann::json::parse(line)["msg"]);
    return out;
  }

  /// Whether the stand-in server of this directory is still running.
  bool server_alive() {
    const std::string pid = read(settings_.root / "meta/standin.pid");
    if (pid.empty()) return false;
    // Reaped by its handle, so its pid may name an unrelated process by now: only a process that
    // runs on this directory's configuration counts, looked at once pinned. Let go unharmed, as a
    // look must leave it.
    auto server = platform::testing::pin_if_command_has(std::stoi(pid),
                                                        (settings_.root / "garage.toml").string());
    // Asked before let_go(), while the process is still pinned and the pid cannot have passed to
    // another one.
    const bool alive = server.running();
    server.let_go();
    return alive;
  }

  // The order of these members matters: the sink under `drain_` holds a pointer to `log_lines_`,
  // and the launcher's faults path lies in `dir_`. Members are destroyed in reverse, so the string
  // and the directory outlive what uses them.
  TempDir dir_;
  std::string log_lines_;
  std::shared_ptr<platform::log::Drain> drain_;
  platform::log::Logger log_;
  StandInLauncher launcher_;
  garage::Settings settings_;
};

TEST(GarageConfig, FreshFileHasTheLayoutSecretsAndMode) {
  TempDir dir;
  // The quote in the root's name checks the escaping, as g"q must appear as g\"q in the file.
  // Three different ports show that each setting lands in its own line.
  garage::Settings settings{
      .root = dir / "g\"q", .capacity = "1G", .s3_port = 1, .admin_port = 3, .rpc_port = 2};
  std::filesystem::create_directories(settings.root);
  const std::string path = settings.root / "garage.toml";
  // With the mask cleared, the 0600 checked below has to come from ensure_config itself. Under a
  // mask such as 077, a file created with 0666 would pass as well.
  const ::mode_t old_mask = ::umask(0);
  auto token = garage::ensure_config(path, settings);
  ::umask(old_mask);
  ASSERT_TRUE(token) << platform::report(token.error());
  const std::string text = read(path);
  // The temporary directory's path is escaped so that its dots and other special characters match
  // only themselves. The groups capture the RPC secret and the admin token, 64 hex digits each.
  // Since regex_match must cover the whole text, an additional or missing line fails too.
  const std::regex layout(
      "metadata_dir = \"" +
      std::regex_replace(dir.path().string(), std::regex("[.^$|()\\[\\]{}*+?\\\\]"), "\\$&") +
      "/g\\\\\"q/meta\"\n"
      "data_dir = \".*/g\\\\\"q/data\"\n"
      "db_engine = \"lmdb\"\n"
      "replication_factor = 1\n"
      "\n"
      "rpc_bind_addr = \"127.0.0.1:2\"\n"
      "rpc_public_addr = \"127.0.0.1:2\"\n"
      "rpc_secret = \"([0-9a-f]{64})\"\n"
      "\n"
      "\\[s3_api\\]\n"
      "s3_region = \"garage\"\n"
      "api_bind_addr = \"\\[::\\]:1\"\n"
      "root_domain = \".s3.garage\"\n"
      "\n"
      "\\[admin\\]\n"
      "api_bind_addr = \"127.0.0.1:3\"\n"
      "admin_token = \"([0-9a-f]{64})\"\n");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(text, match, layout)) << text;
  // The two secrets must be drawn separately, and the token returned must be the second one, which
  // the admin API checks, not the RPC secret.
  EXPECT_NE(match[1].str(), match[2].str());
  EXPECT_EQ(match[2].str(), *token);
  struct stat status{};
  ASSERT_EQ(::stat(path.c_str(), &status), 0);
  // The mask 07777 drops the file type from st_mode and keeps the permission bits with setuid,
  // setgid and sticky, so none of those may be set either.
  EXPECT_EQ(status.st_mode & 07777, 0600u);

  // A second call reads the token back and leaves the file alone.
  auto again = garage::ensure_config(path, settings);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *token);
  EXPECT_EQ(read(path), text);
}

// An existing file is read for its token line and never rewritten, whether the token is found or
// not.
TEST(GarageConfig, ExistingFilesGiveTheirTokenOrAreRefused) {
  TempDir dir;
  const garage::Settings settings{.root = dir.path()};
  struct Case {
    const char* name;
    std::string text;
    std::string token;  // empty: refused
  };
  // What counts as a token line: the first one that starts with the key, a space, an equals sign
  // and a space. Quotes and a trailing carriage return are not part of the token, quotes may be
  // absent, and the last line needs no newline. Without the spaces around the equals sign the line
  // is not recognised.
  const Case cases[] = {
      {"carriage returns", "a = 1\r\nadmin_token = \"tok\"\r\nrest\r\n", "tok"},
      {"first line wins", "admin_token = \"one\"\nadmin_token = \"two\"\n", "one"},
      {"bare value", "admin_token = bare", "bare"},
      {"no spaces", "admin_token=\"tok\"\n", ""},
      {"no token", "[admin]\n", ""},
  };
  for (const Case& c : cases) {
    const std::string path = dir / "garage.toml";
    platform::fs::testing::write_file(path, c.text);
    auto token = garage::ensure_config(path, settings);
    if (c.token.empty()) {
      ASSERT_FALSE(token) << c.name;
      // The message has the fixed form of GarageError::unexpected, with the path and "has no
      // admin_token" in the place where an admin call's name otherwise stands.
      EXPECT_EQ(platform::report(token.error()),
                "garage's answer to " + path + " has no admin_token was not what was expected")
          << c.name;
    } else {
      ASSERT_TRUE(token) << c.name;
      EXPECT_EQ(*token, c.token) << c.name;
    }
    // Checked for refused files as well: a file without a token is left as it was found, not
    // completed or replaced.
    EXPECT_EQ(read(path), c.text) << c.name;
  }
}

// Pins the full text of each error as report() prints it, with an underlying cause appended after
// a colon. An exit has two forms, one with the last lines of output and one that says there were
// none.
TEST(GarageErrors, MessagesAndCauses) {
  const std::error_code enoent(ENOENT, std::generic_category());
  const std::pair<GarageError, std::string> cases[] = {
      {GarageError::create_dir("/g/meta", enoent),
       "creating /g/meta: No such file or directory (os error 2)"},
      {GarageError::not_installed(enoent),
       "garage is not installed on this instance: No such file or directory (os error 2)"},
      {GarageError::never_ready(std::chrono::seconds(60)),
       "garage did not become ready within 60s"},
      {GarageError::command("layout apply --version 1", "err\nout\n"),
       "`garage layout apply --version 1` failed: err\nout\n"},
      {GarageError::admin(platform::Cause(platform::curl::CurlError("Couldn't connect"))),
       "talking to garage's admin api: Couldn't connect"},
      {GarageError::admin_refused(400, "bad"), "garage's admin api answered 400: bad"},
      {GarageError::unexpected("ListKeys"),
       "garage's answer to ListKeys was not what was expected"},
      {GarageError::exited("exit code 1", {"Traceback:", "OSError: in use"}),
       "garage exited before it became ready (exit code 1); its last lines:\nTraceback:\n"
       "OSError: in use"},
      {GarageError::exited("signal 9 (SIGKILL)", {}),
       "garage exited before it became ready (signal 9 (SIGKILL)) without a line of output"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(platform::report(error), text);
}

TEST(GarageAdmin, DecodeReadsJsonOrRefusesWithTheBodyInItsCharset) {
  using platform::curl::Response;
  auto ok = garage::Admin::decode("X", Response{200, "application/json", "{\"a\":[1]}"});
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)["a"][0], 1);
  // An empty body, text that is not JSON, and a valid document followed by a second one. The
  // status 204 counts as success, so it is the body that is refused here and the error names the
  // call.
  for (const std::string body : {"", "not json", "{} {}"}) {
    auto bad =
        garage::Admin::decode("GetKeyInfo?id=a b&showSecretKey=true", Response{204, "", body});
    ASSERT_FALSE(bad) << body;
    EXPECT_EQ(bad.error().message(),
              "garage's answer to GetKeyInfo?id=a b&showSecretKey=true was not what was expected");
  }
  // In ISO-8859-1 the bytes E9 and E0 are é and à. The message must hold them as UTF-8, C3 A9 and
  // C3 A0, which shows that the charset of the content type is honoured.
  auto refused =
      garage::Admin::decode("X", Response{403, "text/plain; charset=ISO-8859-1", "d\xE9j\xE0"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "garage's admin api answered 403: d\xC3\xA9j\xC3\xA0");
  EXPECT_EQ(refused.error().status(), 403);
}

TEST(GarageCredentials, TheFileFormIsExactAndReadStrictly) {
  // The buckets are listed with vivado first, but they are kept in a sorted map, so the expected
  // text below has talvex first.
  garage::Minted minted{.credentials = {"", 3900, "garage", "", "GKa", "s3cr"},
                        .buckets = {{"vivado", "vivado-e"}, {"talvex", "talvex-e"}}};
  const std::string text = garage::minted_text(minted);
  EXPECT_EQ(text,
            "{\n  \"credentials\": {\n    \"endpoint\": \"\",\n    \"port\": 3900,\n"
            "    \"region\": \"garage\",\n    \"bucket\": \"\",\n    \"access_key_id\": \"GKa\",\n"
            "    \"secret_access_key\": \"s3cr\"\n  },\n  \"buckets\": {\n"
            "    \"talvex\": \"talvex-e\",\n    \"vivado\": \"vivado-e\"\n  }\n}");
  EXPECT_EQ(garage::parse_minted(text), minted);
  // The reader also takes the outer object as an array, credentials first and buckets second, and
  // accepts white space after it.
  EXPECT_EQ(garage::parse_minted("[" + nlohmann::json::parse(text)["credentials"].dump() +
                                 ",{\"vivado\":\"v\"}] "),
            (garage::Minted{minted.credentials, {{"vivado", "v"}}}));
  // Cuts off the closing brace and adds one more field: unknown fields are ignored, not refused.
  EXPECT_TRUE(garage::parse_minted(text.substr(0, text.size() - 1) + ",\"extra\":1}"));
  // Refused are, in order: a missing buckets field, a character after the document, credentials
  // that are not an object, and a bucket name that is not a string.
  for (const std::string& bad :
       {std::string("{\"credentials\":") + nlohmann::json::parse(text)["credentials"].dump() + "}",
        text + "x", std::string("{\"credentials\":1,\"buckets\":{}}"),
        std::string("{\"credentials\":") + nlohmann::json::parse(text)["credentials"].dump() +
            ",\"buckets\":{\"a\":1}}"}) {
    EXPECT_FALSE(garage::parse_minted(bad)) << bad;
  }
}

// Uses the Garage stand-in.
TEST_F(GarageTest, FirstStartProvisionsAndASecondStartReusesEverything) {
  const std::string config = settings_.root / "garage.toml";
  const std::string credentials = settings_.root / "credentials.json";
  std::string first_config;
  std::string first_credentials;
  {
    // Held in an inner scope, so that the server is killed at its closing brace, before the second
    // start uses the same directory and admin port.
    auto store = start();
    ASSERT_TRUE(store) << platform::report(store.error());
    EXPECT_TRUE(std::filesystem::is_directory(settings_.root / "meta"));
    EXPECT_TRUE(std::filesystem::is_directory(settings_.root / "data"));
    EXPECT_EQ(store->credentials.region, "garage");
    EXPECT_EQ(store->credentials.endpoint, "");
    EXPECT_EQ(store->credentials.bucket, "");
    EXPECT_EQ(store->credentials.port, settings_.s3_port);
    EXPECT_EQ(store->buckets, (std::map<std::string, std::string>{{"talvex", "talvex-env"},
                                                                  {"vivado", "vivado-env"}}));
    const auto cli = journal("cli");
    ASSERT_EQ(cli.size(), 2u);
    // The recorded arguments begin after the "-c" and configuration path that run_garage puts in
    // front. In "layout assign -z trov -c 100G <node>" the node id therefore has index 6. It comes
    // from the journal because the id is not known beforehand.
    const std::string node = journal("cli")[0]["args"][6];
    EXPECT_EQ(cli[0]["args"],
              nlohmann::json({"layout", "assign", "-z", "trov", "-c", "100G", node}));
    EXPECT_EQ(cli[1]["args"], nlohmann::json({"layout", "apply", "--version", "1"}));
    first_config = read(config);
    first_credentials = read(credentials);
    // The file must hold exactly what the returned Store holds, since the next start takes its
    // credentials from there.
    EXPECT_EQ(first_credentials, garage::minted_text({store->credentials, store->buckets}));
    struct stat status{};
    ASSERT_EQ(::stat(credentials.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    EXPECT_TRUE(server_alive());
  }
  // Releasing the store killed Garage.
  EXPECT_FALSE(server_alive());
  const auto messages = log_messages();
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "assigning a cluster layout"), 1);
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "created the store for this environment"),
            1);

  // Marks where the first start's entries end, so that the loop below looks only at the calls of
  // the second start.
  const std::size_t admin_calls = journal("admin").size();
  // A new S3 port must not change either file, because the kept configuration wins over the
  // settings. The admin port has to stay the same: start() calls the port in the settings, while
  // the server listens on the one in the kept file.
  settings_.s3_port = free_port();
  auto again = start();
  ASSERT_TRUE(again) << platform::report(again.error());
  EXPECT_EQ(read(config), first_config);
  EXPECT_EQ(read(credentials), first_credentials);
  // Still the two commands of the first start, so the second one neither assigned nor applied a
  // layout.
  EXPECT_EQ(journal("cli").size(), 2u);
  // Only the readiness and layout checks reach the store.
  for (std::size_t i = admin_calls; i < journal("admin").size(); ++i)
    EXPECT_EQ(journal("admin")[i]["path"], "/v2/GetClusterStatus");
  const auto later = log_messages();
  EXPECT_EQ(std::count(later.begin(), later.end(), "garage already has a cluster layout"), 1);
  EXPECT_EQ(
      std::count(later.begin(), later.end(), "reusing the store credentials from a previous run"),
      1);
}

// Uses the Garage stand-in.
TEST_F(GarageTest, WithoutCredentialsFileTheKeyIsReusedAndBucketsAdopted) {
  std::string access_key;
  {
    auto store = start();
    ASSERT_TRUE(store) << platform::report(store.error());
    access_key = store->credentials.access_key_id;
  }
  // Only the agent's own record is lost. The key and the buckets live on in Garage's directories,
  // so the second start has to find them through the admin API.
  std::filesystem::remove(settings_.root / "credentials.json");
  auto store = start();
  ASSERT_TRUE(store) << platform::report(store.error());
  EXPECT_EQ(store->credentials.access_key_id, access_key);
  const auto messages = log_messages();
  // One message for each of the two buckets, talvex-env and vivado-env.
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "adopting a bucket that already exists"),
            2);
  EXPECT_EQ(
      std::count(messages.begin(), messages.end(), "reusing the key this store was set up with"),
      1);
  // Counts over both starts, each comparison adding 0 or 1. A total of 1 means that the second
  // start made no new key.
  std::size_t creates = 0;
  for (const auto& call : journal("admin")) creates += call["path"] == "/v2/CreateKey";
  EXPECT_EQ(creates, 1u);
}

// Uses the Garage stand-in with injected faults.
TEST_F(GarageTest, FatalAnswersEndTheBringUpAndKillGarage) {
  struct Case {
    const char* name;
    nlohmann::json faults;
    std::string report;  // a regular expression
  };
  // Each case breaks one step: reading a known key, creating a bucket, listing keys, and assigning
  // the layout. The Latin-1 body must come back as UTF-8, and the failed command reports its
  // standard error before its standard output.
  const Case cases[] = {
      {"empty GetKeyInfo",
       {{"admin", {{"GetKeyInfo", {{"empty", true}, {"status", 200}}}}}},
       "garage's answer to GetKeyInfo\\?id=GK[0-9a-f]+&showSecretKey=true was not what was "
       "expected"},
      {"CreateBucket 400",
       {{"admin",
         {{"CreateBucket",
           {{"status", 400}, {"body", "bad name"}, {"content_type", "text/plain"}}}}}},
       "garage's admin api answered 400: bad name"},
      {"latin-1 refusal",
       {{"admin",
         {{"ListKeys",
           {{"status", 500},
            {"body", "d\xC3\xA9j\xC3\xA0"},
            {"encoding", "latin-1"},
            {"content_type", "text/plain; charset=ISO-8859-1"}}}}}},
       "garage's admin api answered 500: d\xC3\xA9j\xC3\xA0"},
      {"failing assign",
       {{"assign", {{"exit", 1}, {"stderr", "no such node\n"}, {"stdout", "usage\n"}}}},
       "`garage layout assign -z trov -c 100G [0-9a-f]{64}` failed: no such node\nusage\n"},
  };
  for (const Case& c : cases) {
    // The first start provisions the key for the GetKeyInfo case, so the store must be fresh for
    // the others; each case gets its own directory.
    settings_.root = dir_ / (std::string("g-") + std::to_string(&c - cases));
    if (std::string(c.name) == "empty GetKeyInfo") {
      // GetKeyInfo is only asked for a key that already exists, so one start without faults
      // creates it. Its Store is a temporary that dies with this statement, which kills the server
      // and frees the ports for the start under test.
      ASSERT_TRUE(start());
      std::filesystem::remove(settings_.root / "credentials.json");
    }
    // Set only after the provisioning start above, which would otherwise fail on the same fault.
    faults(c.faults);
    auto store = start();
    ASSERT_FALSE(store) << c.name;
    EXPECT_TRUE(std::regex_match(platform::report(store.error()), std::regex(c.report)))
        << c.name << ": " << platform::report(store.error());
    EXPECT_FALSE(server_alive()) << c.name;
    // A bring-up that failed must leave no credentials behind, or the next start would reuse them
    // and skip the unfinished steps.
    EXPECT_FALSE(std::filesystem::exists(settings_.root / "credentials.json")) << c.name;
    // Cleared so that a start without faults in a later case would not meet this case's answers.
    faults(nlohmann::json::object());
  }
}

// Uses the Garage stand-in.
TEST_F(GarageTest, AStoreThatNeverAnswersIsGivenUpAtTheDeadline) {
  const garage::AdminTiming quick{.ready_within = std::chrono::seconds(2),
                                  .pause = std::chrono::milliseconds(50),
                                  .call_limit = std::chrono::seconds(2)};
  // Two ways of being silent: nothing listens on the admin port, or the status call is taken and
  // never answered. The first needs the retries to stop, the second needs a pending call to be cut
  // off; both must end in the same error.
  for (const auto& faults_value :
       {nlohmann::json{{"admin_listening", false}},
        nlohmann::json{{"admin", {{"GetClusterStatus", {{"hang", true}}}}}}}) {
    faults(faults_value);
    const auto began = std::chrono::steady_clock::now();
    auto store = start(quick);
    ASSERT_FALSE(store) << faults_value;
    EXPECT_EQ(platform::report(store.error()), "garage did not become ready within 2s");
    // Generous beside the 2 s deadline: the point is that the wait ends, however busy the machine.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(30)) << faults_value;
    EXPECT_FALSE(server_alive());
  }
}

TEST_F(GarageTest, AMissingProgramIsNotInstalled) {
  // A path with no file behind it makes the launch itself fail with ENOENT, which start() turns
  // into the "not installed" error.
  launcher_.program_ = dir_ / "no-garage-here";
  auto store = start();
  ASSERT_FALSE(store);
  EXPECT_EQ(platform::report(store.error()),
            "garage is not installed on this instance: No such file or directory (os error 2)");
  // The configuration is written before the server is launched, so it is there even though nothing
  // ran.
  EXPECT_TRUE(std::filesystem::exists(settings_.root / "garage.toml"));
}

}  // namespace
