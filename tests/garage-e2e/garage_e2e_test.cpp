// File: tests/garage-e2e/garage_e2e_test.cpp
// The object store end to end: `trov-agent serve` as an artifact instance brings up the Garage
// STAND-IN (tests/standins/garage, first on PATH), mints its key and buckets, hands the key out,
// and a vivado instance uploads its artifacts with that key; fatal bring-ups end the agent with its
// one ERROR record and leave no Garage behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include "platform/fs/test_tree.hpp"
#include "platform/fs/whole_file.hpp"
#include "platform/http/testing.hpp"
#include "platform/testing/pinned.hpp"
#include "tests/support/agent_process.hpp"
#include "tests/support/raw_client.hpp"
#include "trov-agent/garage/testing.hpp"

namespace {

using platform::fs::testing::TempDir;
using platform::testing::pin_if_command_has;
using platform::testing::Pinned;
using test_support::AgentOptions;
using test_support::AgentProcess;
using test_support::request;
using trov_agent::garage::testing::free_port;

std::string read(const std::string& path) {
  auto text = platform::fs::read_whole_file(path);
  return text ? *text : std::string();
}

mode_t mode_of(const std::string& path) {
  struct stat status{};
  ::stat(path.c_str(), &status);
  return status.st_mode & 07777;
}

class GarageE2E : public ::testing::Test {
 protected:
  GarageE2E() {
    s3_port_ = free_port();
    admin_port_ = free_port();
    rpc_port_ = free_port();
    std::ofstream(dir_ / "faults.json") << "{}";
  }
  ~GarageE2E() override {
    // A Garage that outlived its agent would be a failure reported by the test; do not leave it
    // (the pin kills it as it goes).
    const Pinned leftover = garage();
  }

  AgentOptions options(const std::string& kind, const std::string& name = "a") {
    AgentOptions o{.root = dir_ / (name + "-root"),
                   .store = dir_ / (name + "-store"),
                   .netrc = dir_ / (name + ".netrc"),
                   .artifact_target = dir_ / (name + "-target.json")};
    o.kind = kind;
    o.extra_args = {"--garage-dir",        garage_dir(),
                    "--s3-port",           std::to_string(s3_port_),
                    "--garage-admin-port", std::to_string(admin_port_),
                    "--garage-rpc-port",   std::to_string(rpc_port_)};
    o.path_prefix = TROV_STANDINS;
    o.env = {{"GARAGE_STANDIN_FAULTS", dir_ / "faults.json"}, {"AWS_CA_BUNDLE", ""}};
    return o;
  }

  void faults(const nlohmann::json& value) { std::ofstream(dir_ / "faults.json") << value.dump(); }
  std::string garage_dir() const { return dir_ / "garage"; }

  pid_t garage_pid() const {
    const std::string text = read(garage_dir() + "/meta/standin.pid");
    return text.empty() ? -1 : static_cast<pid_t>(std::stoi(text));
  }

  /// This test's stand-in server, pinned; a pin of nothing once it is gone. Its pid file stays
  /// behind it, and the pid may name another process by then: only a process that runs on this
  /// test's Garage directory is taken for it, looked at once pinned.
  Pinned garage() const { return pin_if_command_has(garage_pid(), garage_dir() + "/"); }

  /// Whether the stand-in's server process is gone, waiting up to 30 s for it to go (killed when
  /// it does not go).
  bool garage_gone() const { return garage().ended_within(std::chrono::seconds(30)); }

  std::vector<nlohmann::json> journal(const std::string& event) const {
    std::vector<nlohmann::json> out;
    std::istringstream lines(read(garage_dir() + "/meta/journal.jsonl"));
    for (std::string line; std::getline(lines, line);) {
      auto entry = nlohmann::json::parse(line);
      if (entry["event"] == event) out.push_back(entry);
    }
    return out;
  }

  TempDir dir_;
  std::uint16_t s3_port_ = 0;
  std::uint16_t admin_port_ = 0;
  std::uint16_t rpc_port_ = 0;
};

TEST_F(GarageE2E, FreshStartProvisionsOnceAndTheNextStartReusesEverything) {
  std::string config;
  std::string credentials;
  {
    AgentProcess agent(options("artifact"));
    ASSERT_NE(agent.port(), 0);
    const std::string toml = garage_dir() + "/garage.toml";
    config = read(toml);
    EXPECT_EQ(mode_of(toml), 0600u);
    const std::regex layout(
        "metadata_dir = \"[^\"]*/garage/meta\"\ndata_dir = \"[^\"]*/garage/data\"\n"
        "db_engine = \"lmdb\"\nreplication_factor = 1\n\n"
        "rpc_bind_addr = \"127.0.0.1:" +
        std::to_string(rpc_port_) +
        "\"\n"
        "rpc_public_addr = \"127.0.0.1:" +
        std::to_string(rpc_port_) +
        "\"\n"
        "rpc_secret = \"[0-9a-f]{64}\"\n\n\\[s3_api\\]\ns3_region = \"garage\"\n"
        "api_bind_addr = \"\\[::\\]:" +
        std::to_string(s3_port_) +
        "\"\n"
        "root_domain = \".s3.garage\"\n\n\\[admin\\]\n"
        "api_bind_addr = \"127.0.0.1:" +
        std::to_string(admin_port_) +
        "\"\n"
        "admin_token = \"[0-9a-f]{64}\"\n");
    EXPECT_TRUE(std::regex_match(config, layout)) << config;
    // Garage's standard output is passed on among the agent's records, line by line.
    EXPECT_NE(agent.output().find("\ngarage stand-in: serving\n"), std::string::npos);

    const auto cli = journal("cli");
    ASSERT_EQ(cli.size(), 2u);
    EXPECT_EQ(cli[0]["args"][0], "layout");
    EXPECT_EQ(cli[0]["args"][1], "assign");
    EXPECT_EQ(cli[0]["args"][2], "-z");
    EXPECT_EQ(cli[0]["args"][3], "trov");
    EXPECT_EQ(cli[0]["args"][4], "-c");
    EXPECT_EQ(cli[0]["args"][5], "100G");
    EXPECT_EQ(cli[1]["args"], nlohmann::json({"layout", "apply", "--version", "1"}));

    const std::string file = garage_dir() + "/credentials.json";
    credentials = read(file);
    EXPECT_EQ(mode_of(file), 0600u);
    const auto minted = nlohmann::json::parse(credentials);
    const std::string key = minted["credentials"]["access_key_id"];
    const std::string secret = minted["credentials"]["secret_access_key"];
    EXPECT_EQ(credentials, "{\n  \"credentials\": {\n    \"endpoint\": \"\",\n    \"port\": " +
                               std::to_string(s3_port_) +
                               ",\n    \"region\": \"garage\",\n    \"bucket\": \"\",\n"
                               "    \"access_key_id\": \"" +
                               key + "\",\n    \"secret_access_key\": \"" + secret +
                               "\"\n  },\n  \"buckets\": {\n    \"talvex\": \"talvex-e2e\",\n"
                               "    \"vivado\": \"vivado-e2e\"\n  }\n}");

    for (const auto& [query, bucket] :
         {std::pair<std::string, std::string>{"", "vivado-e2e"}, {"?kind=talvex", "talvex-e2e"}}) {
      auto answer = request(agent.port(), "GET", "/environment/e2e/object-store" + query);
      ASSERT_TRUE(answer);
      ASSERT_EQ(answer->status, 200u);
      EXPECT_EQ(answer->json()["bucket"], bucket);
      EXPECT_EQ(answer->json()["endpoint"], "");
      EXPECT_EQ(answer->json()["access_key_id"], key);
    }
    // Neither the store's secret key nor Garage's two secrets reach the log.
    const std::smatch token = [&] {
      std::smatch m;
      std::regex_search(config, m, std::regex("admin_token = \"([0-9a-f]{64})\""));
      return m;
    }();
    const std::string output = agent.output();
    EXPECT_EQ(output.find(secret), std::string::npos);
    EXPECT_EQ(output.find(token[1].str()), std::string::npos);
    std::smatch rpc;
    std::regex_search(config, rpc, std::regex("rpc_secret = \"([0-9a-f]{64})\""));
    EXPECT_EQ(output.find(rpc[1].str()), std::string::npos);
    const Pinned garage = this->garage();
    EXPECT_TRUE(garage.running());
    agent.kill_hard();
    // Killed with the agent, even by SIGKILL.
    EXPECT_TRUE(garage.ended_within(std::chrono::seconds(30)));
  }

  const std::size_t admin_calls = journal("admin").size();
  AgentProcess again(options("artifact"));
  ASSERT_NE(again.port(), 0);
  EXPECT_EQ(read(garage_dir() + "/garage.toml"), config);
  EXPECT_EQ(read(garage_dir() + "/credentials.json"), credentials);
  EXPECT_EQ(journal("cli").size(), 2u);
  const auto calls = journal("admin");
  for (std::size_t i = admin_calls; i < calls.size(); ++i)
    EXPECT_EQ(calls[i]["path"], "/v2/GetClusterStatus");
  EXPECT_EQ(again.wait_for("garage already has a cluster layout").size(), 1u);
}

TEST_F(GarageE2E, WithoutTheCredentialsFileTheKeyIsReusedAndTheBucketsAdopted) {
  std::string key;
  {
    AgentProcess agent(options("artifact"));
    ASSERT_NE(agent.port(), 0);
    key = nlohmann::json::parse(
        read(garage_dir() + "/credentials.json"))["credentials"]["access_key_id"];
  }
  ASSERT_TRUE(garage_gone());
  std::filesystem::remove(garage_dir() + "/credentials.json");
  AgentProcess agent(options("artifact"));
  ASSERT_NE(agent.port(), 0);
  EXPECT_EQ(nlohmann::json::parse(
                read(garage_dir() + "/credentials.json"))["credentials"]["access_key_id"],
            key);
  EXPECT_EQ(agent.wait_for("adopting a bucket that already exists", 2).size(), 2u);
  std::size_t creates = 0;
  for (const auto& call : journal("admin")) creates += call["path"] == "/v2/CreateKey";
  EXPECT_EQ(creates, 1u);
}

TEST_F(GarageE2E, FatalBringUpsEndTheAgentWithOneErrorAndNoGarage) {
  struct Case {
    const char* name;
    nlohmann::json faults;
    bool without_garage;
    std::string pattern;
  };
  const Case cases[] = {
      {"no garage", nlohmann::json::object(), true,
       "garage is not installed on this instance: No such file or directory \\(os error 2\\)"},
      {"CreateBucket 400",
       {{"admin", {{"CreateBucket", {{"status", 400}, {"body", "bad bucket name"}}}}}},
       false,
       "garage's admin api answered 400: bad bucket name"},
      {"failed assign",
       {{"assign", {{"exit", 1}, {"stderr", "assign failed\n"}, {"stdout", "out\n"}}}},
       false,
       "`garage layout assign -z trov -c 100G [0-9a-f]{64}` failed: assign failed\nout\n"},
      {"latin-1 refusal",
       {{"admin",
         {{"ListKeys",
           {{"status", 500},
            {"body",
             "\xC3\xA9"
             "chec"},
            {"encoding", "latin-1"},
            {"content_type", "text/plain; charset=ISO-8859-1"}}}}}},
       false,
       "garage's admin api answered 500: \xC3\xA9"
       "chec"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(garage_dir());
    faults(c.faults);
    AgentOptions o = options("artifact");
    o.expect_listening = false;
    if (c.without_garage) {
      o.path_prefix.clear();
      o.path = "/usr/bin:/bin";
    }
    AgentProcess agent(o);
    EXPECT_EQ(agent.wait_exit(std::chrono::seconds(60)), 1) << c.name;
    std::vector<nlohmann::json> errors;
    for (const auto& record : agent.records())
      if (record.value("level", 0) == 50) errors.push_back(record);
    ASSERT_EQ(errors.size(), 1u) << c.name << ":\n" << agent.output();
    EXPECT_EQ(errors[0]["msg"], "cannot bring up the object store") << c.name;
    EXPECT_TRUE(std::regex_match(errors[0]["error"].get<std::string>(), std::regex(c.pattern)))
        << c.name << ": " << errors[0]["error"].get<std::string>();
    EXPECT_TRUE(garage_gone()) << c.name;
  }
}

TEST_F(GarageE2E, AStoreThatNeverAnswersEndsTheStartAfterSixtySeconds) {
  for (const auto& value : {nlohmann::json{{"admin_listening", false}},
                            nlohmann::json{{"admin", {{"GetClusterStatus", {{"hang", true}}}}}}}) {
    std::filesystem::remove_all(garage_dir());
    faults(value);
    AgentOptions o = options("artifact");
    o.expect_listening = false;
    const auto began = std::chrono::steady_clock::now();
    AgentProcess agent(o);
    // The wait is the agent's own 60 s. Starting the agent and the store before it and ending the
    // store after it take seconds more, and on a busy machine under the sanitizers, tens of
    // seconds: twice the limit still tells a start that waits once from one that waits again.
    EXPECT_EQ(agent.wait_exit(std::chrono::seconds(240)), 1) << value;
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_GE(took, std::chrono::seconds(59)) << value;
    EXPECT_LT(took, std::chrono::seconds(120)) << value;
    EXPECT_EQ(agent.wait_for("cannot bring up the object store").at(0)["error"],
              "garage did not become ready within 60s");
    EXPECT_TRUE(garage_gone()) << value;
  }
}

// Garage cannot take its RPC port (something else holds it) and ends at once: the agent says so
// with Garage's status and last lines, well before its readiness wait would have run out.
TEST_F(GarageE2E, AGarageThatEndsDuringStartUpIsReportedAtOnce) {
  const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(rpc_port_);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  AgentOptions o = options("artifact");
  o.expect_listening = false;
  AgentProcess agent(o);
  // The readiness wait would end the start after 60 s; the report comes before that.
  EXPECT_EQ(agent.wait_exit(std::chrono::seconds(55)), 1);
  ::close(holder);
  const auto fatal = agent.wait_for("cannot bring up the object store");
  ASSERT_EQ(fatal.size(), 1u) << agent.output();
  const std::string error = fatal[0]["error"];
  EXPECT_TRUE(
      error.starts_with("garage exited before it became ready (exit code 1); its last "
                        "lines:\n"))
      << error;
  EXPECT_NE(error.find("Address already in use"), std::string::npos) << error;
  EXPECT_TRUE(garage_gone());
}

TEST_F(GarageE2E, KilledAtRandomMomentsOfFirstStartsTheNextStartHasOneKey) {
  std::mt19937 random(std::random_device{}());
  int cut_short = 0;
  constexpr int rounds = 12;
  for (int round = 0; round < rounds; ++round) {
    AgentOptions o = options("artifact");
    o.expect_listening = false;
    {
      AgentProcess agent(o);
      // A first start takes about a second with the stand-in; kill anywhere inside it.
      std::this_thread::sleep_for(std::chrono::milliseconds(random() % 1200));
      agent.kill_hard();
    }
    ASSERT_TRUE(garage_gone()) << "round " << round;
    if (!std::filesystem::exists(garage_dir() + "/credentials.json")) {
      ++cut_short;
      continue;
    }
    // A start that got through: begin afresh so that the next round is a first start again.
    std::filesystem::remove_all(garage_dir());
  }
  EXPECT_GE(cut_short, rounds / 3) << "too few rounds were cut short to mean anything";

  AgentProcess agent(options("artifact"));
  ASSERT_NE(agent.port(), 0);
  const auto state = nlohmann::json::parse(read(garage_dir() + "/meta/standin-state.json"));
  ASSERT_EQ(state["keys"].size(), 1u);
  EXPECT_EQ(state["keys"][0]["name"], "trov-e2e");
  EXPECT_EQ(nlohmann::json::parse(
                read(garage_dir() + "/credentials.json"))["credentials"]["access_key_id"],
            state["keys"][0]["id"]);
}

TEST_F(GarageE2E, AVivadoInstanceUploadsItsArtifactsWithTheMintedKey) {
  AgentProcess store(options("artifact"));
  ASSERT_NE(store.port(), 0);
  auto key = request(store.port(), "GET", "/environment/e2e/object-store");
  ASSERT_TRUE(key);
  ASSERT_EQ(key->status, 200u);
  auto target = key->json();
  target["endpoint"] = "http://127.0.0.1:" + std::to_string(s3_port_);

  AgentOptions o = options("vivado", "v");
  AgentProcess vivado(o);
  ASSERT_NE(vivado.port(), 0);
  const std::string image = o.root + "/target/image/top level+100%.pdi";
  std::filesystem::create_directories(o.root + "/target/image");
  std::ofstream(image) << "bitstream";
  auto put = request(vivado.port(), "PUT", "/environment/e2e/artifact-target", target.dump());
  ASSERT_TRUE(put);
  ASSERT_EQ(put->status, 204u);
  ASSERT_TRUE(vivado.wait_for_pair("uploaded an artifact", "key", "image/top level+100%.pdi"));
  bool stored = false;
  for (const auto& entry : journal("put")) {
    if (entry["key"] != "image/top level+100%.pdi" || entry["verdict"] != "stored") continue;
    stored = true;
    // The path as built, and no header beyond those of a signed upload.
    EXPECT_EQ(entry["path"],
              "/" + target["bucket"].get<std::string>() + "/image/top%20level%2B100%25.pdi");
    for (const auto& name : entry["headers"]) {
      EXPECT_TRUE(name == "host" || name == "authorization" || name == "x-amz-date" ||
                  name == "accept" || name == "content-type" || name == "x-amz-content-sha256" ||
                  name == "content-length" || name == "expect")
          << name;
    }
  }
  EXPECT_TRUE(stored);

  // A wrong secret is refused by the store and logged once per pass; every connection keeps
  // answering meanwhile.
  target["secret_access_key"] = "0000";
  put = request(vivado.port(), "PUT", "/environment/e2e/artifact-target", target.dump());
  ASSERT_TRUE(put);
  EXPECT_EQ(put->status, 204u);
  auto refused = vivado.wait_for("cannot upload an artifact", 2);
  ASSERT_GE(refused.size(), 2u);
  EXPECT_EQ(refused[0]["error"], "the object store answered 403");
  auto answer = request(vivado.port(), "GET", "/environment/e2e/artifact-target");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200u);

  // Only http and https: a file URL as the endpoint makes the agent write nothing.
  target["endpoint"] = "file://" + (dir_ / "written").string();
  put = request(vivado.port(), "PUT", "/environment/e2e/artifact-target", target.dump());
  ASSERT_TRUE(put);
  const std::size_t before = vivado.wait_for("cannot upload an artifact").size();
  const auto failures = vivado.wait_for("cannot upload an artifact", before + 2);
  ASSERT_GE(failures.size(), before + 2);
  EXPECT_NE(failures.back()["error"].get<std::string>().find("file"), std::string::npos)
      << failures.back();
  EXPECT_FALSE(std::filesystem::exists(dir_ / "written"));
  EXPECT_EQ(vivado.output().find(key->json()["secret_access_key"].get<std::string>()),
            std::string::npos);
}

}  // namespace
