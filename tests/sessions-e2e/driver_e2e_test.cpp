// The driver build session against the real `trov-agent serve` and the real cargo (offline),
// through a raw WebSocket client. The cargo on the agent's PATH is the cargo-faults stand-in, a
// wrapper that passes every call to the real cargo unless a test asks it for a fault.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <set>
#include <thread>

#include "platform/testing/allocator.hpp"
#include "tests/sessions-e2e/session_client.hpp"
#include "trov-agent/garage/testing.hpp"

namespace sessions_e2e {
namespace {

class DriverSession : public SessionTest {
 protected:
  std::unique_ptr<Connection> open(const std::string& query = {}) {
    return open_at("driver/build", query);
  }
  Seen run(const std::string& query = {}) { return run_at("driver/build", query); }

  /// A workspace of the binary `app` and the member `fw`, which sets its own target (the host's,
  /// so that it builds here) and is a default member when `fw_default`.
  void workspace(bool fw_default, const std::string& app_main = "fn main() {}\n") {
    write("Cargo.toml",
          std::string("[workspace]\nresolver = \"2\"\nmembers = [\"app\", \"fw\"]\n") +
              "default-members = [\"app\"" + (fw_default ? ", \"fw\"" : "") + "]\n");
    for (const char* name : {"app", "fw"})
      write(std::string(name) + "/Cargo.toml", "[package]\nname = \"" + std::string(name) +
                                                   "\"\nversion = \"0.1.0\"\nedition = \"2021\"\n");
    write("app/src/main.rs", app_main);
    write("fw/src/main.rs", "fn main() {}\n");
    write("fw/.cargo/config.toml", "[build]\ntarget = \"" + host_triple() + "\"\n");
  }
};

TEST_F(DriverSession, BuildsTheWorkspaceThenTheSeparatelyTargetedMember) {
  workspace(false);
  start();
  auto seen = run();
  EXPECT_EQ(seen.kinds(),
            (std::vector<std::string>{"building:workspace", "building:fw", "produced:", "done:"}));
  ASSERT_GE(seen.events.size(), 2u);
  EXPECT_EQ(seen.events.back(),
            nlohmann::json::parse(R"({"kind":"done","success":true,"code":0})"));
  const auto& produced = seen.events[seen.events.size() - 2];
  std::vector<std::string> artifacts = produced["artifacts"];
  const auto target = std::filesystem::canonical(tmp_ / "root/target").string();
  EXPECT_EQ(artifacts, (std::vector<std::string>{target + "/debug/app",
                                                 target + "/" + host_triple() + "/debug/fw"}));
  // This instance has no artifact target: nothing is stored, and the log says so.
  EXPECT_EQ(produced["stored"], 0);
  EXPECT_FALSE(agent_
                   ->wait_for("nowhere to put the driver's artifacts; this instance has not "
                              "been told where its store is")
                   .empty());
  ASSERT_TRUE(seen.close);
  EXPECT_EQ(seen.close->payload, "");
  auto finished = agent_->wait_for("driver build finished");
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0]["artifacts"], 2);
  auto started = agent_->wait_for("building the driver");
  EXPECT_EQ(started[0]["args"], "");
  EXPECT_EQ(started[0]["release"], false);
}

/// The keys of the objects stored in an artifact instance's Garage stand-in, from its journal.
std::set<std::string> stored_keys(const std::filesystem::path& garage) {
  std::set<std::string> keys;
  std::istringstream journal(read_file(garage / "meta/journal.jsonl"));
  for (std::string line; std::getline(journal, line);) {
    auto entry = nlohmann::json::parse(line);
    if (entry["event"] == "put" && entry["verdict"] == "stored") keys.insert(entry["key"]);
  }
  return keys;
}

/// An artifact instance of the agent running the Garage STAND-IN (tests/standins/garage), which
/// journals every object put into it, and the artifact target that reaches it.
struct ArtifactStore {
  std::unique_ptr<AgentProcess> agent;
  nlohmann::json target;
};

ArtifactStore artifact_store(const platform::testing::TempDir& tmp) {
  const auto s3_port = trov_agent::garage::testing::free_port();
  std::ofstream(tmp / "faults.json") << "{}";
  AgentOptions store_options{.root = tmp / "store-root",
                             .store = tmp / "store-store",
                             .netrc = tmp / "store.netrc",
                             .artifact_target = tmp / "store-target.json"};
  store_options.kind = "artifact";
  store_options.extra_args = {
      "--garage-dir",        tmp / "garage",
      "--s3-port",           std::to_string(s3_port),
      "--garage-admin-port", std::to_string(trov_agent::garage::testing::free_port()),
      "--garage-rpc-port",   std::to_string(trov_agent::garage::testing::free_port())};
  store_options.path_prefix = TROV_STANDINS_DIR;
  store_options.env = {{"GARAGE_STANDIN_FAULTS", tmp / "faults.json"}, {"AWS_CA_BUNDLE", ""}};
  ArtifactStore store{std::make_unique<AgentProcess>(store_options), {}};
  EXPECT_NE(store.agent->port(), 0);
  auto key = test_support::request(store.agent->port(), "GET", "/environment/e2e/object-store");
  EXPECT_TRUE(key && key->status == 200u);
  if (!key) return store;
  store.target = key->json();
  store.target["endpoint"] = "http://127.0.0.1:" + std::to_string(s3_port);
  return store;
}

// With `--root` relative to where the agent started and through a link, cargo still reports its
// products below the root's canonical path: debug and release builds keep their directories.
TEST_F(DriverSession, ProductsKeepTheirDirectoriesHoweverTheRootIsWritten) {
  ArtifactStore store = artifact_store(tmp_);
  workspace(false);
  std::filesystem::create_directory_symlink("root", tmp_ / "link");
  std::filesystem::create_directories(tmp_ / "elsewhere");
  cwd_ = tmp_ / "elsewhere";
  root_as_ = "../link";
  start();
  auto put = test_support::request(agent_->port(), "PUT", "/environment/e2e/artifact-target",
                                   store.target.dump());
  ASSERT_TRUE(put);
  ASSERT_EQ(put->status, 204u);
  for (const char* query : {"", "release=true"}) {
    auto seen = run(query);
    ASSERT_GE(seen.events.size(), 2u) << query;
    EXPECT_EQ(seen.events[seen.events.size() - 2]["stored"], 2) << query;
    EXPECT_EQ(seen.events.back()["success"], true) << query;
  }
  EXPECT_EQ(stored_keys(tmp_ / "garage"),
            (std::set<std::string>{"debug/app", host_triple() + "/debug/fw", "release/app",
                                   host_triple() + "/release/fw"}));
}

TEST_F(DriverSession, UploadsTheMembersDeliverablesUnderKeysRelativeToTarget) {
  ArtifactStore store = artifact_store(tmp_);
  const nlohmann::json& target = store.target;
  workspace(false);
  start();
  auto put = test_support::request(agent_->port(), "PUT", "/environment/e2e/artifact-target",
                                   target.dump());
  ASSERT_TRUE(put);
  ASSERT_EQ(put->status, 204u);
  auto seen = run();
  EXPECT_EQ(seen.kinds(),
            (std::vector<std::string>{"building:workspace", "building:fw", "produced:", "done:"}));
  ASSERT_GE(seen.events.size(), 2u);
  EXPECT_EQ(seen.events[seen.events.size() - 2]["stored"], 2);
  EXPECT_EQ(seen.events.back()["success"], true);
  EXPECT_EQ(agent_->wait_for("driver build finished")[0]["artifacts"], 2);

  // Only the members' own deliverables, each under its key below `target/`.
  EXPECT_EQ(stored_keys(tmp_ / "garage"),
            (std::set<std::string>{"debug/app", host_triple() + "/debug/fw"}));
  // The finish line is logged after delivery, so a warning would be among the records by now.
  for (const auto& record : agent_->records())
    EXPECT_NE(record["msg"],
              "nowhere to put the driver's artifacts; this instance has not "
              "been told where its store is");
}

TEST_F(DriverSession, RefusesADefaultMemberThatSetsItsOwnTarget) {
  workspace(true);
  start();
  auto seen = run();
  ASSERT_EQ(seen.events.size(), 1u);
  const std::string metadata_version = seen.events[0].dump();
  if (seen.events[0]["kind"] != "fatal")
    TROV_SKIP_UNLESS_CI("this cargo's metadata has no workspace_default_members");
  EXPECT_EQ(seen.events[0]["message"],
            "`fw` sets its own build target in fw/.cargo/config.toml, but it is also one of this "
            "workspace's `default-members`. Cargo does not read a member's config when it runs "
            "from the workspace root, so building it that way compiles it for this machine "
            "instead of for the target it asks for. Remove `fw` from `default-members` \u2014 "
            "trov builds it separately, from its own directory, which is the only way that "
            "config takes effect.");
  EXPECT_FALSE(std::filesystem::exists(tmp_ / "root/target/debug"));
}

TEST_F(DriverSession, ACompileErrorEndsWithCargosCodeAndDeliversNothing) {
  workspace(false, "fn main() { let x: u32 = \"no\"; }\n");
  start();
  auto seen = run();
  EXPECT_EQ(seen.kinds(), (std::vector<std::string>{"building:workspace", "done:"}));
  EXPECT_EQ(seen.events.back(),
            nlohmann::json::parse(R"({"kind":"done","success":false,"code":101})"));
  bool coloured_error = false;
  for (const auto& line : seen.lines())
    if (line.find("\x1b[") != std::string::npos &&
        line.find("mismatched types") != std::string::npos)
      coloured_error = true;
  EXPECT_TRUE(coloured_error);
  EXPECT_EQ(agent_->wait_for("driver build finished")[0]["artifacts"], 0);
}

TEST_F(DriverSession, CargoGetsTheFixedArgumentsThenTheClientsInOrder) {
  workspace(false);
  const auto argv = tmp_ / "argv";
  start({{"CARGO_FAULTS_ARGV", argv}});
  auto seen = run("release=true&args=--locked%20--quiet");
  EXPECT_EQ(seen.events.back()["kind"], "done");
  auto calls = read_file(argv);
  EXPECT_NE(calls.find("build\n--release\n--color\nalways\n--message-format\n"
                       "json-diagnostic-rendered-ansi\n--locked\n--quiet\n--\n"),
            std::string::npos)
      << calls;
  EXPECT_NE(calls.find("metadata\n--no-deps\n--format-version\n1\n--\n"), std::string::npos);
}

TEST_F(DriverSession, WithoutCargoTheSessionSaysSo) {
  workspace(false);
  std::filesystem::create_directories(tmp_ / "empty");
  start({}, (tmp_ / "empty").string());
  auto seen = run();
  ASSERT_EQ(seen.events.size(), 2u);
  EXPECT_EQ(seen.events[0]["kind"], "building");
  EXPECT_EQ(seen.events[1],
            nlohmann::json({{"kind", "fatal"},
                            {"message",
                             "cannot run cargo on this instance: No such file or directory (os "
                             "error 2)"}}));
}

TEST_F(DriverSession, AClientThatNeverAnswersTheClosingFrameIsDroppedAtTheCloseTimeOut) {
  // The session ends at once (no cargo on PATH); the client reads the agent's Close and sends
  // nothing back. The agent must give up on the handshake after its close time-out (30 s) and end
  // the connection, not hold it for ever.
  workspace(false);
  std::filesystem::create_directories(tmp_ / "empty");
  start({}, (tmp_ / "empty").string());
  Connection connection(agent_->port(), 45);
  ASSERT_EQ(connection.upgrade("/environment/e2e/driver/build")->status, 101u);
  std::optional<Connection::Frame> frame;
  while ((frame = connection.read_frame()) && frame->opcode != test_support::opcode::close) {
  }
  ASSERT_TRUE(frame) << "the session sent no Close";
  const auto closed = std::chrono::steady_clock::now();
  EXPECT_TRUE(connection.at_end()) << "the agent kept the connection past the close time-out";
  EXPECT_LT(std::chrono::steady_clock::now() - closed, std::chrono::seconds(40));
  agent_->wait_for("driver build finished");
}

TEST_F(DriverSession, UnusualLinesLoseNothingAfterThem) {
  // Each unit's cargo prints the line before its build; both units still deliver and succeed.
  struct Case {
    const char* fault;
    std::string line;
  };
  const std::string replaced = "before \xef\xbf\xbd\xef\xbf\xbd after";
  const Case cases[] = {{"nonutf8,stdout", replaced},
                        {"nonutf8,stderr", replaced},
                        {"long,stdout", std::string(1048576, 'x')},
                        {"long,stderr", std::string(1048576, 'x')}};
  workspace(false);
  for (const Case& c : cases) {
    start({{"CARGO_FAULTS_PRINT", c.fault}});
    auto seen = run();
    EXPECT_EQ(seen.kinds(),
              (std::vector<std::string>{"building:workspace", "building:fw", "produced:", "done:"}))
        << c.fault;
    auto lines = seen.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), c.line), 2) << c.fault;
    // The line is followed by the unit's own output: cargo's "Finished" line on its error pipe.
    const auto first = std::find(lines.begin(), lines.end(), c.line);
    ASSERT_NE(first, lines.end()) << c.fault;
    EXPECT_TRUE(std::any_of(first, lines.end(), [](const std::string& line) {
      return line.find("Finished") != std::string::npos;
    })) << c.fault;
    EXPECT_EQ(seen.events.back()["success"], true) << c.fault;
  }
}

TEST_F(DriverSession, LeavingDuringCompilationKillsCargosWholeGroup) {
  workspace(false);
  // A build script that says where it is, then takes far longer than the test.
  const auto fifo = tmp_ / "build-script";
  make_fifo(fifo);
  write("app/build.rs",
        "fn main() {\n"
        "    let fifo = std::env::var(\"TROV_TEST_FIFO\").unwrap();\n"
        "    std::fs::write(fifo, format!(\"{}\\n\", std::process::id())).unwrap();\n"
        "    std::thread::sleep(std::time::Duration::from_secs(600));\n"
        "}\n");
  start({{"TROV_TEST_FIFO", fifo}});
  auto connection = open();
  const auto said = fifo_lines(fifo);
  ASSERT_TRUE(said) << said.error();
  const Pinned script(std::stoi(*said));
  // The agent's one child now is cargo; it must be gone, reaped, once the client leaves.
  auto children = children_of(agent_->pid());
  ASSERT_EQ(children.size(), 1u);
  const Pinned cargo(children[0].first);
  connection->send(websocket_frame(0x8, ""));
  auto seen = read_session(*connection);
  connection.reset();
  EXPECT_TRUE(script.ends_within_10s());
  EXPECT_TRUE(cargo.reaped_within_10s());
  EXPECT_EQ(agent_->wait_for("driver build finished")[0]["artifacts"], 0);
  EXPECT_EQ(seen.kinds(), (std::vector<std::string>{"building:workspace"}));
}

TEST_F(DriverSession, NothingOfABuildOutlivesAKilledAgentOnceItStartsAgain) {
  workspace(false);
  // A build script that says where it is, starts a process of its own, then sleeps long.
  const auto fifo = tmp_ / "build-script";
  make_fifo(fifo);
  write(
      "app/build.rs",
      "fn main() {\n"
      "    let helper = std::process::Command::new(\"sleep\").arg(\"600\").spawn().unwrap();\n"
      "    let fifo = std::env::var(\"TROV_TEST_FIFO\").unwrap();\n"
      "    std::fs::write(fifo, format!(\"{} {}\\n\", std::process::id(), helper.id())).unwrap();\n"
      "    std::thread::sleep(std::time::Duration::from_secs(600));\n"
      "}\n");
  start({{"TROV_TEST_FIFO", fifo}});
  auto connection = open();
  const auto line = fifo_lines(fifo);
  ASSERT_TRUE(line) << line.error();
  std::istringstream said(*line);
  pid_t script_pid = 0, helper_pid = 0;
  said >> script_pid >> helper_pid;
  ASSERT_NE(script_pid, 0);
  ASSERT_NE(helper_pid, 0);
  const Pinned script(script_pid);
  const Pinned helper(helper_pid);
  agent_->kill_hard();
  connection.reset();
  // cargo died with the agent; what it started did not.
  EXPECT_TRUE(script.running());
  EXPECT_TRUE(helper.running());
  start({{"TROV_TEST_FIFO", fifo}});
  EXPECT_TRUE(script.ends_within_10s());
  EXPECT_TRUE(helper.ends_within_10s());
  const auto ended = agent_->wait_for("ended processes an earlier run of the agent left running");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_GE(ended[0]["count"], 2);
}

TEST_F(DriverSession, ACargoEndedByASignalEndsTheBuildWithoutACode) {
  workspace(false);
  start({{"CARGO_FAULTS_SIGNAL", "KILL"}});
  auto seen = run();
  EXPECT_EQ(seen.kinds(), (std::vector<std::string>{"building:workspace", "done:"}));
  EXPECT_EQ(seen.events.back(),
            nlohmann::json::parse(R"({"kind":"done","success":false,"code":null})"));
}

/// The 1,000 lines cargo's floods take in turn: "   Compiling chatty-N v0.1.0 (/src/chatty)".
std::string chatty_lines() {
  std::string lines;
  for (int i = 0; i < 1000; ++i)
    lines += "   Compiling chatty-" + std::to_string(i) + " v0.1.0 (/src/chatty)\n";
  return lines;
}

/// How many flood lines lie between cargo and a client that reads nothing: in cargo's pipe as
/// lines, on the connection as their events, and with `bound` in what the agent queues for its
/// client, as events.
std::size_t flood_lines_held(bool bound) {
  const double line = static_cast<double>(chatty_lines().size()) / 1000;
  const double event = line - 1 + std::string(R"({"kind":"line","text":""})").size();
  const HeldBetween held = held_between_child_and_client();
  const std::size_t events = held.connection + (bound ? trov_remote::kClientBacklog : 0);
  return static_cast<std::size_t>(static_cast<double>(events) / event +
                                  static_cast<double>(held.pipe) / line);
}

TEST_F(DriverSession, AClientReadingNothingDuringAFloodDoesNotHoldCargoUp) {
  // A flood of lines taken in turn from 1,000 distinct ones; cargo writes its flood's run time to
  // a FIFO once the flood is out, so the test learns that while it has read nothing.
  write("Cargo.toml", "[package]\nname = \"app\"\nversion = \"0.1.0\"\nedition = \"2021\"\n");
  write("src/main.rs", "fn main() {}\n");
  tmp_.write("flood-lines", chatty_lines());
  // Without the agent's queue, cargo could write no more than the connection and its pipe hold
  // before it waited on the client. The normal build's flood is more than twice that: what the
  // agent then holds stands well above what the check of its memory's return below allows. Under
  // the sanitizers, where memory is not measured and every line costs the agent many times as
  // much, it is half as much again as that: the client's silence, which lasts until cargo is
  // done, must stay far below the agent's idle limit for a client (150 s to its ping, 300 s in
  // all) on a busy machine. Either fits within what the agent may queue for its client.
  const std::size_t hold = flood_lines_held(false);
#ifdef TROV_SANITIZER_ALLOCATOR
  const std::size_t lines = hold + hold / 2;
#else
  const std::size_t lines = 200000;
  ASSERT_GE(lines, 2 * hold);
#endif
  ASSERT_LT(lines, flood_lines_held(true));
  const auto timed = tmp_ / "flood-time";
  make_fifo(timed);
  start({{"CARGO_FAULTS_FLOOD", std::to_string(lines)},
         {"CARGO_FAULTS_FLOOD_LINES", tmp_ / "flood-lines"},
         {"CARGO_FAULTS_FLOOD_TIME", timed}});
  [[maybe_unused]] const long idle = memory_kib(agent_->pid(), "VmRSS");
  auto connection = open();
  EXPECT_GT(std::stoll(read_file(timed)), 0);
  auto seen = read_session(*connection);
  EXPECT_EQ(seen.kinds(), (std::vector<std::string>{"building:workspace", "produced:", "done:"}));
  // The flood's lines come in the order cargo wrote them.
  std::vector<std::string> flood;
  for (const auto& line : seen.lines())
    if (line.starts_with("   Compiling chatty-")) flood.push_back(line);
  ASSERT_EQ(flood.size(), lines);
  for (std::size_t i = 0; i < flood.size(); ++i) {
    const auto expected =
        "   Compiling chatty-" + std::to_string(i % 1000) + " v0.1.0 (/src/chatty)";
    if (flood[i] != expected) {
      ADD_FAILURE() << "line " << i << ": " << flood[i];
      break;
    }
  }
#ifndef TROV_SANITIZER_ALLOCATOR
  // What the agent queued for the slow client goes back to the system once the session is over.
  // The flood's lines (some 9 MB), then their events, were held at once while the client read
  // nothing.
  EXPECT_GE(memory_kib(agent_->pid(), "VmHWM"), idle + 12 * 1024);
  connection.reset();
  ASSERT_EQ(agent_->wait_for("driver build finished").size(), 1u);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (memory_kib(agent_->pid(), "VmRSS") > idle + 8 * 1024 &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_LE(memory_kib(agent_->pid(), "VmRSS"), idle + 8 * 1024);
#endif
}

/// A driver workspace whose cargo (the cargo-faults stand-in) prints the lines "   Compiling
/// chatty-N v0.1.0 (/src/chatty)" for N = 0, 1, ... 999, 0, 1, ... before its build, for longer
/// than any test runs.
class DriverFlood : public DriverSession {
 protected:
  void SetUp() override {
    DriverSession::SetUp();
    write("Cargo.toml", "[package]\nname = \"app\"\nversion = \"0.1.0\"\nedition = \"2021\"\n");
    write("src/main.rs", "fn main() {}\n");
    tmp_.write("flood-lines", chatty_lines());
  }
  static std::string expected(std::size_t i) {
    return "   Compiling chatty-" + std::to_string(i % 1000) + " v0.1.0 (/src/chatty)";
  }
  /// Flood lines that come to more than the agent holds for a client that reads nothing, with the
  /// connection and cargo's pipe: twice as many in the normal build, a quarter more under the
  /// sanitizers, where each line costs many times as much.
  static std::size_t lines_past_what_is_held() {
    const std::size_t held = flood_lines_held(true);
#ifdef TROV_SANITIZER_ALLOCATOR
    return a_sanitizer_flood_past(held);
#else
    return 2 * held;
#endif
  }
  void start_flooding() {
    start(
        {{"CARGO_FAULTS_FLOOD", "2000000000"}, {"CARGO_FAULTS_FLOOD_LINES", tmp_ / "flood-lines"}});
  }
  /// Reads the next `count` flood lines, failing when one is out of order; nothing but `building`
  /// may come between them.
  void expect_flood_lines_in_order(Connection& connection, std::size_t count) {
    for (const std::size_t end = seen + count; seen < end;) {
      auto frame = connection.read_frame_answering_pings();
      ASSERT_TRUE(frame) << "the session ended after " << seen << " lines";
      ASSERT_EQ(frame->opcode, 0x1) << frame->payload;
      auto event = nlohmann::json::parse(frame->payload);
      if (event["kind"] == "building") continue;
      ASSERT_EQ(event["kind"], "line") << frame->payload;
      ASSERT_EQ(event["text"], expected(seen)) << "line " << seen;
      ++seen;
    }
  }
  /// Flood lines read so far.
  std::size_t seen = 0;

  /// The processes of cargo's group while it floods, pinned: the stand-in, which leads it, and
  /// its awk.
  std::vector<Pinned> cargo_group() {
    auto children = children_of(agent_->pid());
    EXPECT_EQ(children.size(), 1u);
    if (children.empty()) return {};
    return pin_all(group_members(children[0].first));
  }
};

TEST_F(DriverFlood, AClientReadingNothingHoldsTheAgentWithinItsBoundThenGetsEveryLineInOrder) {
  start_flooding();
  const long idle = memory_kib(agent_->pid(), "VmRSS");
  auto connection = open();
  expect_flood_lines_in_order(*connection, 1);
  // Cargo floods without end while the client reads nothing: the agent stops reading cargo's
  // pipes once it holds its bound for the client.
  read_nothing_for(std::chrono::seconds(30));
  expect_peak_within_client_bound(agent_->pid(), idle);
  // More lines than were held: the client catches up and cargo goes on, and nothing was lost or
  // reordered on the way.
  ASSERT_NO_FATAL_FAILURE(expect_flood_lines_in_order(*connection, lines_past_what_is_held()));
  const auto group = cargo_group();
  EXPECT_FALSE(group.empty());
  connection.reset();
  // The agent first has to see its client gone, wherever its flood of writes stands; the bound
  // only has to outlast a busy machine (an agent that never ended cargo leaves it flooding).
  for (const Pinned& pin : group)
    EXPECT_TRUE(pin.ended_within(std::chrono::minutes(2))) << pin.pid();
}

TEST_F(DriverFlood, AClientLeavingWhileTheAgentWaitsForItEndsCargosGroupAtOnce) {
  start_flooding();
  auto connection = open();
  expect_flood_lines_in_order(*connection, 1);
  // The client stops reading until the agent's writes to it wait on the full connection, then
  // says goodbye and reads nothing more: its leaving must not wait behind those writes.
  const auto group = cargo_group();
  ASSERT_FALSE(group.empty());
  read_nothing_until_the_agent_waits(*connection);
  connection->send(websocket_frame(0x8, ""));
  for (const Pinned& pin : group) EXPECT_TRUE(pin.ends_within_10s()) << pin.pid();
}

TEST_F(DriverSession, LeavingDuringAHeldUploadEndsTheSessionAtOnce) {
  workspace(false);
  // A store that takes the connection and never answers.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  const auto port = ntohs(address.sin_port);
  start();
  nlohmann::json target = {{"endpoint", "http://127.0.0.1:" + std::to_string(port)},
                           {"port", port},
                           {"region", "garage"},
                           {"bucket", "artifacts"},
                           {"access_key_id", "GK0123"},
                           {"secret_access_key", "secret"}};
  auto put = test_support::request(agent_->port(), "PUT", "/environment/e2e/artifact-target",
                                   target.dump());
  ASSERT_TRUE(put);
  ASSERT_EQ(put->status, 204u);
  auto connection = open();
  // The upload has begun once the agent connects to the store.
  const int upload = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(upload, 0);
  connection->send(websocket_frame(0x8, ""));
  auto seen = read_session(*connection);
  EXPECT_EQ(seen.kinds(), (std::vector<std::string>{"building:workspace", "building:fw"}));
  EXPECT_EQ(agent_->wait_for("driver build finished")[0]["artifacts"], 0);
  ::close(upload);
  ::close(listener);
}

TEST_F(DriverSession, LeavingDuringAHungMetadataEndsTheSession) {
  workspace(false);
  const auto fifo = tmp_ / "cargo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  start({{"CARGO_FAULTS_HANG", "metadata"}, {"CARGO_FAULTS_FIFO", fifo}});
  auto connection = open();
  const auto said = fifo_lines(fifo);
  ASSERT_TRUE(said) << said.error();
  const Pinned cargo(std::stoi(*said));
  connection->send(websocket_frame(0x8, ""));
  auto seen = read_session(*connection);
  connection.reset();
  EXPECT_TRUE(seen.events.empty());
  EXPECT_TRUE(cargo.ends_within_10s());
  EXPECT_EQ(agent_->wait_for("driver build finished")[0]["artifacts"], 0);
}

/// A session read by Debian's python3-websockets client: its messages, one a line, then
/// "close CODE".
std::string python_client(std::uint16_t port, const std::string& target) {
  const std::string script =
      "import asyncio, sys, websockets\n"
      "async def main(url):\n"
      "    async with websockets.connect(url, max_size=None) as ws:\n"
      "        try:\n"
      "            while True:\n"
      "                print(await ws.recv())\n"
      "        except websockets.ConnectionClosed:\n"
      "            pass\n"
      "    print('close', ws.close_code)\n"
      "asyncio.run(main(sys.argv[1]))\n";
  const auto file = std::filesystem::path(::testing::TempDir()) / "ws_client.py";
  std::ofstream(file) << script;
  std::string out;
  const std::string command = "/usr/bin/python3 " + file.string() +
                              " ws://127.0.0.1:" + std::to_string(port) + target + " 2>&1";
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buffer[65536];
    while (std::fgets(buffer, sizeof buffer, p)) out += buffer;
    ::pclose(p);
  }
  return out;
}

TEST_F(DriverSession, AStandardClientReadsTheSession) {
  if (::access("/usr/bin/python3", X_OK) != 0 ||
      std::system("/usr/bin/python3 -c 'import websockets' 2>/dev/null") != 0)
    TROV_SKIP_UNLESS_CI("python3-websockets is not installed");
  workspace(true);  // refused at once: one event, then the Close
  start();
  auto out = python_client(agent_->port(), "/environment/e2e/driver/build");
  EXPECT_TRUE(out.starts_with("{\"kind\":\"fatal\",\"message\":\"`fw` sets its own")) << out;
  // A Close without a status code is 1005 to a client.
  EXPECT_TRUE(out.ends_with("\nclose 1005\n")) << out;
}

}  // namespace
}  // namespace sessions_e2e
