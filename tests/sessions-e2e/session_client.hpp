// File: tests/sessions-e2e/session_client.hpp
// What the session tests share: a session read frame by frame through the raw client, and the
// real agent started with a temporary HOME, the real toolchain and stand-ins first on PATH.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/fs/test_tree.hpp"
#include "platform/testing/ci.hpp"
#include "tests/support/agent_process.hpp"
#include "tests/support/raw_client.hpp"

namespace sessions_e2e {

using test_support::AgentOptions;
using test_support::AgentProcess;
using test_support::Connection;
using test_support::on_path;
using test_support::websocket_frame;
using test_support::websocket_request;

inline std::string host_triple() {
  std::string out;
  if (FILE* p = ::popen("rustc -vV", "r")) {
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, p)) out += buffer;
    ::pclose(p);
  }
  auto at = out.find("host: ");
  if (at == std::string::npos) return {};
  return out.substr(at + 6, out.find('\n', at) - at - 6);
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

/// What a client saw of one session: every event, and the agent's Close frame.
struct Seen {
  std::vector<nlohmann::json> events;
  /// The events as sent, members in their order.
  std::vector<std::string> texts;
  std::optional<Connection::Frame> close;
  std::vector<std::string> kinds() const {
    std::vector<std::string> out;
    for (const auto& e : events)
      if (e["kind"] != "line")
        out.push_back(e["kind"].get<std::string>() + ":" +
                      (e.contains("unit") ? e["unit"].get<std::string>() : std::string()));
    return out;
  }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& e : events)
      if (e["kind"] == "line") out.push_back(e["text"]);
    return out;
  }
};

/// Reads frames until the agent's Close (answered) or the end of the connection.
inline Seen read_session(Connection& connection) {
  Seen seen;
  for (;;) {
    auto frame = connection.read_frame();
    if (!frame) break;
    if (frame->opcode == 0x1) {
      EXPECT_TRUE(frame->fin);
      seen.events.push_back(nlohmann::json::parse(frame->payload));
      seen.texts.push_back(frame->payload);
    } else if (frame->opcode == 0x8) {
      seen.close = frame;
      connection.send(websocket_frame(0x8, ""));
      break;
    }
  }
  return seen;
}

/// The agent under test and the client side of its sessions.
class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    real_cargo_ = on_path("cargo");
    if (real_cargo_.empty()) TROV_SKIP_UNLESS_CI("cargo is not installed");
    std::filesystem::create_directories(tmp_ / "root");
    std::filesystem::create_directories(tmp_ / "home");
  }

  /// The agent, with the cargo-faults stand-in first on PATH and `env` added.
  AgentProcess& start(std::vector<std::pair<std::string, std::string>> env = {},
                      std::optional<std::string> path = std::nullopt) {
    AgentOptions options{tmp_ / "root", tmp_ / "store", tmp_ / "home/.netrc",
                         tmp_ / "lib/artifact-target.json"};
    options.env = test_support::toolchain_environment(tmp_ / "home");
    options.env.emplace_back("CARGO_FAULTS_REAL", real_cargo_);
    options.env.insert(options.env.end(), env.begin(), env.end());
    options.path = path;
    if (!path)
      options.path_prefix =
          std::string(TROV_STANDINS_DIR) + "/cargo-faults:" + std::string(TROV_STANDINS_DIR);
    agent_ = std::make_unique<AgentProcess>(options);
    return *agent_;
  }

  /// Opens the session at `endpoint` ("driver/build") with `query` (without the "?").
  std::unique_ptr<Connection> open_at(const std::string& endpoint, const std::string& query) {
    auto connection = std::make_unique<Connection>(agent_->port());
    connection->send(
        websocket_request("/environment/e2e/" + endpoint + (query.empty() ? "" : "?" + query)));
    auto answer = connection->read_response();
    EXPECT_TRUE(answer && answer->status == 101u);
    return connection;
  }

  Seen run_at(const std::string& endpoint, const std::string& query) {
    auto connection = open_at(endpoint, query);
    return read_session(*connection);
  }

  void write(const std::string& rel, const std::string& content) {
    tmp_.write("root/" + rel, content);
  }

  platform::testing::TempDir tmp_;
  std::string real_cargo_;
  std::unique_ptr<AgentProcess> agent_;
};

}  // namespace sessions_e2e
