// Sessions against the real `trov-agent serve` side by side and at the frame level: many driver
// and batch sessions on every event loop at once, hung cargo runs beside live sessions, clients
// that break the protocol. cargo is the cargo-faults stand-in around the real cargo; nvc is the
// stand-in that simulates with GHDL.
#include <fcntl.h>

#include <thread>

#include "tests/sessions-e2e/session_client.hpp"

namespace sessions_e2e {
namespace {

/// The agent runs one event loop per processor, and hands connections to them in turn.
unsigned loops() { return std::max(1u, std::thread::hardware_concurrency()); }

class Together : public GhdlSessionTest {
 protected:
  /// A driver package with `count` binaries app00, app01, ... and as many benches b00_tb, ...
  void workspace(int count) {
    write("Cargo.toml", "[package]\nname = \"app\"\nversion = \"0.1.0\"\nedition = \"2021\"\n");
    for (int i = 0; i < count; ++i) {
      write("src/bin/" + name("app", i) + ".rs", "fn main() {}\n");
      write("bench/" + name("b", i) + "_tb.vhd",
            BenchSource::of(name("b", i) + "_tb", name("bench ", i) + " runs", "note"));
    }
  }
  static std::string name(const std::string& prefix, int i) {
    return prefix + (i < 10 ? "0" : "") + std::to_string(i);
  }

  /// Opens a session whose frames may be minutes apart (many sessions share the machine, which
  /// other work may load too).
  std::unique_ptr<Connection> open_slow(const std::string& endpoint, const std::string& query) {
    auto connection = std::make_unique<Connection>(agent_->port(), kSessionSilenceS);
    auto answer = connection->upgrade("/environment/e2e/" + endpoint + "?" + query);
    EXPECT_TRUE(answer && answer->status == 101u);
    return connection;
  }

  /// Every remaining child of the agent is reaped within 10 s: none is left a zombie.
  void expect_no_zombies() {
    std::vector<pid_t> children;
    for (auto [pid, state] : children_of(agent_->pid())) children.push_back(pid);
    for (const Pinned& child : pin_all(children)) EXPECT_TRUE(child.reaped_within_10s());
  }

  /// The processes that each wrote a line "PID" to the FIFO at `path`, `count` of them, pinned
  /// once all have written (each hangs then, so its pid stays its own); none when the lines did
  /// not all come, which the test is told of.
  std::vector<Pinned> pin_writers(const std::filesystem::path& path, std::size_t count) {
    const auto text = fifo_lines(path, count);
    if (!text) {
      ADD_FAILURE() << text.error();
      return {};
    }
    std::vector<pid_t> pids;
    std::istringstream lines(*text);
    for (pid_t pid; lines >> pid;) pids.push_back(pid);
    return pin_all(pids);
  }
};

TEST_F(Together, MixedSessionsOnEveryLoopEachGetTheirOwnWholeSequence) {
  // Four sessions per loop, driver and batch in turn; session i builds binary i or runs bench i.
  const int count = static_cast<int>(4 * loops());
  workspace(count / 2);
  start({{"CARGO_FAULTS_FDS", tmp_ / "cargo-fds"}, {"NVC_STANDIN_LOG", tmp_ / "nvc"}});
  std::vector<std::unique_ptr<Connection>> connections;
  for (int i = 0; i < count; ++i)
    connections.push_back(
        i % 2 == 0
            ? open_slow("driver/build", "args=--bin%20" + name("app", i / 2))
            : open_slow("bench/session", "filter=" + name("b", i / 2) + "_tb&standard=2008"));
  const auto target = std::filesystem::canonical(tmp_ / "root").string() + "/target/debug/";
  for (int i = 0; i < count; ++i) {
    auto seen = read_session(*connections[i]);
    ASSERT_TRUE(seen.close) << i;
    if (i % 2 == 0) {
      EXPECT_EQ(seen.kinds(),
                (std::vector<std::string>{"building:workspace", "produced:", "done:"}))
          << i;
      ASSERT_GE(seen.events.size(), 2u);
      EXPECT_EQ(seen.events[seen.events.size() - 2]["artifacts"],
                nlohmann::json::array({target + name("app", i / 2)}))
          << i;
      EXPECT_EQ(seen.events.back()["success"], true) << i;
      continue;
    }
    const std::string bench = name("b", i / 2) + "_tb";
    ASSERT_EQ(seen.events.size(), 4u) << i;
    EXPECT_EQ(seen.events[0]["event"],
              nlohmann::json({{"event", "discovered"}, {"names", {bench}}}));
    EXPECT_EQ(seen.events[1]["event"], nlohmann::json({{"event", "started"}, {"name", bench}}));
    EXPECT_EQ(seen.events[2]["event"]["name"], bench);
    EXPECT_NE(
        seen.events[2]["event"]["output"].get<std::string>().find(name("bench ", i / 2) + " runs"),
        std::string::npos)
        << i;
    EXPECT_EQ(seen.events[3], nlohmann::json::parse(R"({"kind":"done","passed":1,"failed":0})"));
  }
  connections.clear();
  EXPECT_EQ(agent_->wait_for("driver build finished", count / 2).size(), std::size_t(count / 2));
  EXPECT_EQ(agent_->wait_for("testbenches finished", count / 2).size(), std::size_t(count / 2));
  // No child got a descriptor of the agent's (sockets, pipes of other sessions): cargo itself,
  // and nvc below each bench child.
  std::istringstream cargo(read_file(tmp_ / "cargo-fds"));
  int cargo_runs = 0;
  for (std::string line; std::getline(cargo, line); ++cargo_runs)
    EXPECT_TRUE(line.ends_with(":")) << line;
  EXPECT_GE(cargo_runs, count / 2);
  std::istringstream nvc(read_file(tmp_ / "nvc.runs"));
  int nvc_runs = 0;
  for (std::string line; std::getline(nvc, line);)
    if (line.starts_with("start ")) {
      ++nvc_runs;
      EXPECT_TRUE(line.ends_with("fds:")) << line;
    }
  EXPECT_GE(nvc_runs, count / 2);
  expect_no_zombies();
}

TEST_F(Together, RestIsAnsweredWhileEveryLoopHostsAHungMetadata) {
  workspace(1);
  const auto fifo = tmp_ / "cargo";
  make_fifo(fifo);
  start({{"CARGO_FAULTS_HANG", "metadata"}, {"CARGO_FAULTS_FIFO", fifo}});
  std::vector<std::unique_ptr<Connection>> sessions;
  for (unsigned i = 0; i < loops(); ++i) sessions.push_back(open_slow("driver/build", ""));
  const auto hung = pin_writers(fifo, loops());
  ASSERT_EQ(hung.size(), loops());
  auto answer = test_support::request(agent_->port(), "GET", "/environment/e2e/artifact-target");
  ASSERT_TRUE(answer);
  // This instance has no artifact target, and says so.
  EXPECT_EQ(answer->status, 404u);
  for (auto& session : sessions) {
    session->send_frame(test_support::opcode::close, "");
    EXPECT_TRUE(read_session(*session).events.empty());
  }
  for (const Pinned& cargo : hung) EXPECT_TRUE(cargo.reaped_within_10s());
  EXPECT_EQ(agent_->wait_for("driver build finished", loops()).size(), loops());
}

/// The bytes that have reached the agent's connections on `port` and that it has not read yet.
std::size_t unread_by_agent(pid_t agent, std::uint16_t port) {
  std::ifstream table("/proc/" + std::to_string(agent) + "/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  std::size_t unread = 0;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    if (!(fields >> slot >> local >> remote >> state >> queues)) continue;
    const auto colon = local.find(':');
    if (colon == std::string::npos || std::stoul(local.substr(colon + 1), nullptr, 16) != port)
      continue;
    if (state != "01") continue;  // established
    unread += std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16);
  }
  return unread;
}

TEST_F(Together, HalfSentMessagesToSessionsThatReadNoMessagesCostAlmostNothing) {
  // 200 driver sessions on hung cargo runs, each sent the start of a message that announces
  // 15 MiB and then stops: a session that never reads its client's messages keeps none of it.
  constexpr unsigned count = 200;
  workspace(1);
  const auto fifo = tmp_ / "cargo";
  make_fifo(fifo);
  start({{"CARGO_FAULTS_HANG", "metadata"}, {"CARGO_FAULTS_FIFO", fifo}});
  std::vector<std::unique_ptr<Connection>> sessions;
  for (unsigned i = 0; i < count; ++i) sessions.push_back(open_slow("driver/build", ""));
  const auto hung = pin_writers(fifo, count);
  ASSERT_EQ(hung.size(), count);
  [[maybe_unused]] const long before = memory_kib(agent_->pid(), "VmRSS");
  // A masked Text frame of 15 MiB (a zero mask key leaves the payload as it is), of which 256 KiB
  // are sent.
  std::string start_of_message = {'\x81', static_cast<char>(0x80 | 127)};
  for (int shift = 56; shift >= 0; shift -= 8)
    start_of_message += static_cast<char>((std::uint64_t{15} << 20) >> shift & 0xff);
  start_of_message += std::string(4, '\0') + std::string(256 * 1024, 'x');
  for (auto& session : sessions) session->send(start_of_message);
  // Every byte sent has been read by the agent.
  for (int waited = 0; waited < 600 && unread_by_agent(agent_->pid(), agent_->port()) > 0; ++waited)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(unread_by_agent(agent_->pid(), agent_->port()), 0u);
#ifndef TROV_SANITIZER_ALLOCATOR
  // The resident size measures what the agent keeps under glibc's allocator only: a sanitizer's
  // allocator keeps what was freed in quarantine (every piece read and let go) and adds its
  // shadow memory.
  const long after = memory_kib(agent_->pid(), "VmRSS");
  EXPECT_LE(after - before, 4 * 1024) << "before " << before << " KiB, after " << after << " KiB";
#endif
  // The sessions go on: each still ends when its client leaves.
  sessions.clear();
  EXPECT_EQ(agent_->wait_for("driver build finished", count).size(), count);
}

TEST_F(Together, ADriverSessionEndsWhileACargoStartedAfterItsOwnHangs) {
  workspace(1);
  // The first session's build script stops until released; the second session's metadata hangs
  // (cargo-faults hangs only once the flag file exists).
  const auto script_at = tmp_ / "script-at";
  const auto script_go = tmp_ / "script-go";
  const auto metadata_at = tmp_ / "metadata-at";
  const auto flag = tmp_ / "hang-now";
  make_fifo(script_at);
  make_fifo(script_go);
  make_fifo(metadata_at);
  write("build.rs",
        "fn main() {\n"
        "    std::fs::write(std::env::var(\"TROV_TEST_AT\").unwrap(), \"here\\n\").unwrap();\n"
        "    std::fs::read(std::env::var(\"TROV_TEST_GO\").unwrap()).unwrap();\n"
        "}\n");
  start({{"TROV_TEST_AT", script_at},
         {"TROV_TEST_GO", script_go},
         {"CARGO_FAULTS_HANG", "metadata"},
         {"CARGO_FAULTS_HANG_IF", flag},
         {"CARGO_FAULTS_FIFO", metadata_at}});
  auto first = open_slow("driver/build", "");
  const auto here = fifo_lines(script_at);
  ASSERT_TRUE(here) << here.error();
  EXPECT_EQ(*here, "here\n");
  tmp_.write("hang-now", "");
  auto second = open_slow("driver/build", "");
  const auto said = fifo_lines(metadata_at);
  ASSERT_TRUE(said) << said.error();
  const Pinned hung(std::stoi(*said));
  release(script_go);
  auto seen = read_session(*first);
  EXPECT_EQ(seen.kinds(), (std::vector<std::string>{"building:workspace", "produced:", "done:"}));
  EXPECT_EQ(seen.events.back()["success"], true);
  // The later cargo still hangs; its session ends as soon as its client leaves.
  EXPECT_TRUE(hung.running());
  second->send_frame(test_support::opcode::close, "");
  EXPECT_TRUE(read_session(*second).events.empty());
  EXPECT_TRUE(hung.reaped_within_10s());
}

TEST_F(Together, ADriverClientThatBreaksTheProtocolIsClosedAndCountsAsLeaving) {
  workspace(1);
  const auto fifo = tmp_ / "cargo";
  make_fifo(fifo);
  start({{"CARGO_FAULTS_HANG", "build"}, {"CARGO_FAULTS_FIFO", fifo}});
  std::size_t ended = 0;
  for (const auto& fault : test_support::protocol_faults(0x2)) {
    auto connection = open_slow("driver/build", "");
    const auto said = fifo_lines(fifo);
    ASSERT_TRUE(said) << fault.name << ": " << said.error();
    const Pinned cargo(std::stoi(*said));
    connection->send(fault.frame);
    auto seen = read_session(*connection);
    ASSERT_TRUE(seen.close) << fault.name;
    EXPECT_EQ(seen.close->close_code(), fault.code) << fault.name;
    EXPECT_EQ(seen.kinds(), (std::vector<std::string>{"building:workspace"})) << fault.name;
    EXPECT_TRUE(cargo.reaped_within_10s()) << fault.name;
    auto finished = agent_->wait_for("driver build finished", ++ended);
    ASSERT_EQ(finished.size(), ended) << fault.name;
    EXPECT_EQ(finished.back()["artifacts"], 0) << fault.name;
  }
}

TEST_F(Together, ABatchClientThatBreaksTheProtocolIsClosedAndCountsAsLeaving) {
  workspace(1);
  const auto hold = tmp_ / "hold";
  std::filesystem::create_directories(hold);
  make_fifo(hold / "b00_tb");
  start({{"NVC_STANDIN_HOLD", hold}});
  std::size_t ended = 0;
  for (const auto& fault : test_support::protocol_faults(0x2)) {
    auto connection = open_slow("bench/session", "standard=2008");
    auto discovered = connection->read_frame();
    auto started = connection->read_frame();
    ASSERT_TRUE(started) << fault.name;
    EXPECT_NE(started->payload.find("\"started\""), std::string::npos) << fault.name;
    connection->send(fault.frame);
    auto seen = read_session(*connection);
    ASSERT_TRUE(seen.close) << fault.name;
    EXPECT_EQ(seen.close->close_code(), fault.code) << fault.name;
    // The batch ends while its bench is still held, and stops it: the next batch's run of the
    // bench starts at once (its "started" above), held at the same place.
    EXPECT_EQ(agent_->wait_for("testbenches finished", ++ended).size(), ended) << fault.name;
  }
}

TEST_F(Together, WhatAClientSendsChangesNothingInDriverAndBatchSessions) {
  workspace(1);
  start();
  for (const char* endpoint : {"driver/build", "bench/session"}) {
    auto connection = open_slow(endpoint, "standard=2008");
    connection->send_frame(test_support::opcode::text, "run");
    connection->send_frame(test_support::opcode::binary, std::string("\0\1", 2));
    connection->send_frame(test_support::opcode::ping, "p");
    auto seen = read_session(*connection);
    ASSERT_TRUE(seen.close) << endpoint;
    EXPECT_EQ(seen.close->payload, "") << endpoint;
    ASSERT_FALSE(seen.events.empty()) << endpoint;
    EXPECT_EQ(seen.events.back()["kind"], "done") << endpoint;
    EXPECT_TRUE(seen.events.back().value("success", true)) << endpoint;
    EXPECT_EQ(seen.events.back().value("failed", 0), 0) << endpoint;
  }
}

TEST_F(Together, ARequestForAnotherEnvironmentGetsNoFrameAndNoStartLine) {
  start();
  for (const char* endpoint : {"driver/build", "bench/session"}) {
    Connection connection(agent_->port());
    auto answer = connection.upgrade(std::string("/environment/other/") + endpoint);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 101u);
    EXPECT_TRUE(connection.at_end()) << endpoint;
  }
  EXPECT_EQ(agent_->wait_for("request for an environment this agent does not serve", 2).size(), 2u);
  EXPECT_TRUE(agent_->wait_for("building the driver", 0).empty());
  EXPECT_TRUE(agent_->wait_for("running testbenches", 0).empty());
}

}  // namespace
}  // namespace sessions_e2e
