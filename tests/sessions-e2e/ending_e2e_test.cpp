// How sessions of every kind end when the agent cannot serve them, against the real
// `trov-agent serve`: a root that is gone, and an agent stopped by a signal while sessions are
// open, idle or busy. Each client reads a `fatal` event that says why, then the agent's Close.
// Vivado is the stand-in in tests/standins/vivado (tclsh with Expect, sourcing the real shim);
// cargo is the real one behind the cargo-faults stand-in.
#include <regex>

#include "tests/sessions-e2e/session_client.hpp"

namespace sessions_e2e {
namespace {

using json = nlohmann::json;

class SessionEnding : public SessionTest {
 protected:
  /// The agent, with the Vivado stand-in's record file.
  AgentProcess& start_agent(std::vector<std::pair<std::string, std::string>> env = {}) {
    env.emplace_back("TROV_STANDIN_RECORD", tmp_ / "record");
    env.emplace_back("TROV_DEPS_DIR", tmp_ / "deps");
    return start(std::move(env));
  }

  /// The Vivado stand-in's pid, once it has started.
  pid_t vivado_pid() const {
    std::smatch m;
    const std::string text = read_file(tmp_ / "record");
    if (!std::regex_search(text, m, std::regex("\\npid (\\d+) pgrp "))) return -1;
    return std::stoi(m[1]);
  }

  /// A Vivado session whose Vivado has started (its notes read).
  std::unique_ptr<Connection> vivado_ready() {
    auto connection = open_at("vivado/session", "");
    for (;;) {
      auto frame = connection->read_frame_answering_pings();
      if (!frame || frame->opcode != 0x1) {
        ADD_FAILURE() << "the Vivado session did not start";
        break;
      }
      if (json::parse(frame->payload)["message"] == "vivado is ready") break;
    }
    return connection;
  }
};

// The root removed after the agent started: every kind of session says so in its own `fatal`
// event, naming the root, and closes with 1011 and the same text.
TEST_F(SessionEnding, EverySessionOnARemovedRootReadsAFatalNamingIt) {
  start_agent();
  const std::string root = (tmp_ / "root").string();
  std::filesystem::remove_all(root);
  struct Case {
    const char* endpoint;
    const char* tag;
  };
  for (const auto& [endpoint, tag] : {Case{"driver/build", "kind"}, Case{"bench/session", "kind"},
                                      Case{"vivado/session", "event"}}) {
    const Seen seen = run_at(endpoint, "");
    ASSERT_EQ(seen.events.size(), 1u) << endpoint;
    const json& fatal = seen.events[0];
    EXPECT_EQ(fatal.begin().key(), tag) << endpoint;
    EXPECT_EQ(fatal[tag], "fatal") << endpoint;
    const std::string message = fatal.value("message", "");
    EXPECT_NE(message.find("the tree's root " + root + " "), std::string::npos)
        << endpoint << ": " << message;
    ASSERT_TRUE(seen.close) << endpoint;
    EXPECT_EQ(seen.close->close_code(), 1011) << endpoint;
    EXPECT_EQ(seen.close->payload.substr(2), message) << endpoint;
  }
  // No Vivado was started for a session refused.
  EXPECT_FALSE(std::filesystem::exists(tmp_ / "record"));
}

// Stopped by SIGTERM or SIGINT, the agent tells each open session before it exits: an idle Vivado
// session, a Vivado session whose request runs, and a driver build whose build script runs. Each
// client reads `fatal` "the agent is stopping" as its last event and a Close with 1001; every
// Vivado and build script ends. (A busy batch session is the bench tests' case.)
TEST_F(SessionEnding, AStoppedAgentTellsEveryOpenSessionBeforeItExits) {
  write("Cargo.toml", "[package]\nname = \"app\"\nversion = \"0.1.0\"\nedition = \"2021\"\n");
  write("src/main.rs", "fn main() {}\n");
  write("build.rs",
        "fn main() {\n"
        "    let fifo = std::env::var(\"TROV_TEST_FIFO\").unwrap();\n"
        "    std::fs::write(fifo, format!(\"{}\\n\", std::process::id())).unwrap();\n"
        "    std::thread::sleep(std::time::Duration::from_secs(600));\n"
        "}\n");
  for (const int sig : {SIGTERM, SIGINT}) {
    const std::string name = sig == SIGTERM ? "SIGTERM" : "SIGINT";
    std::filesystem::remove(tmp_ / "record");
    const auto fifo = tmp_ / ("build-script-" + name);
    make_fifo(fifo);
    start_agent({{"TROV_TEST_FIFO", fifo}});

    auto idle = vivado_ready();
    const Pinned idle_vivado(vivado_pid());
    std::filesystem::remove(tmp_ / "record");
    auto busy = vivado_ready();
    const Pinned busy_vivado(vivado_pid());
    ASSERT_TRUE(idle_vivado.valid()) << name;
    ASSERT_TRUE(busy_vivado.valid()) << name;
    busy->send(websocket_frame(
        0x1,
        R"({"op":"run","request":{"id":1,"op":"eval","tcl":"synth_design -pace 200 -steps 1000"}})"));
    auto chunk = busy->read_frame_answering_pings();
    ASSERT_TRUE(chunk && chunk->payload.find("\"chunk\"") != std::string::npos) << name;

    auto driver = open_at("driver/build", "");
    const auto said = fifo_lines(fifo);
    ASSERT_TRUE(said) << name << ": " << said.error();
    const Pinned script(std::stoi(*said));

    ASSERT_EQ(::kill(agent_->pid(), sig), 0);
    struct Client {
      const char* what;
      Connection* connection;
      const char* last;
    };
    for (const auto& [what, connection, last] :
         {Client{"idle vivado", idle.get(),
                 R"({"event":"fatal","message":"the agent is stopping"})"},
          Client{"busy vivado", busy.get(),
                 R"({"event":"fatal","message":"the agent is stopping"})"},
          Client{"driver", driver.get(),
                 R"({"kind":"fatal","message":"the agent is stopping"})"}}) {
      const Seen seen = read_session(*connection);
      ASSERT_FALSE(seen.events.empty()) << name << ", " << what;
      EXPECT_EQ(seen.texts.back(), last) << name << ", " << what;
      ASSERT_TRUE(seen.close) << name << ", " << what;
      EXPECT_EQ(seen.close->close_code(), 1001) << name << ", " << what;
    }
    EXPECT_EQ(agent_->wait_exit(std::chrono::seconds(60)), 128 + sig) << name;
    for (const Pinned* pin : {&idle_vivado, &busy_vivado, &script})
      EXPECT_TRUE(pin->ends_within_10s()) << name << ": " << pin->pid();
    idle.reset();
    busy.reset();
    driver.reset();
  }
}

}  // namespace
}  // namespace sessions_e2e
