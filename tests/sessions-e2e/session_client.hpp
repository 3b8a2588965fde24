// File: tests/sessions-e2e/session_client.hpp
// What the session tests share: a session read frame by frame through the raw client, and the
// real agent started with a temporary HOME, the real toolchain and stand-ins first on PATH.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "platform/fs/test_tree.hpp"
#include "platform/testing/allocator.hpp"
#include "platform/testing/ci.hpp"
#include "platform/testing/pinned.hpp"
#include "tests/support/agent_process.hpp"
#include "tests/support/raw_client.hpp"
#include "trov-remote/channel.hpp"

namespace sessions_e2e {

using platform::testing::pin_all;
using platform::testing::Pinned;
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

/// VHDL sources of benches.
struct BenchSource {
  /// A bench entity `entity` whose process reports `message` at severity `severity`.
  static std::string of(const std::string& entity, const std::string& message,
                        const std::string& severity) {
    return "entity " + entity + " is\nend entity;\narchitecture sim of " + entity +
           " is\nbegin\n  process\n  begin\n    report \"" + message + "\" severity " + severity +
           ";\n    wait;\n  end process;\nend architecture;\n";
  }
};

/// How long a session's client waits for the next byte before it gives up: the sessions run a real
/// cargo or simulator, which on a busy machine can stay silent for minutes (compiling one member),
/// so a bound of seconds would end a session that is working.
inline constexpr int kSessionSilenceS = 300;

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

/// Reads frames until the agent's Close (answered) or the end of the connection; Pings are
/// answered on the way.
inline Seen read_session(Connection& connection) {
  Seen seen;
  for (;;) {
    auto frame = connection.read_frame_answering_pings();
    if (!frame) break;
    // Every event is one whole Text frame: never a fragment, never a continuation.
    EXPECT_NE(frame->opcode, 0x0);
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

/// The pids of the children of `pid` and their one-letter states ('Z' for a zombie).
inline std::vector<std::pair<pid_t, char>> children_of(pid_t pid) {
  std::vector<std::pair<pid_t, char>> out;
  std::error_code error;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    // Any of these processes may end while it is looked at.
    std::istringstream list(platform::fs::testing::read_vanishing_file(task.path() / "children"));
    for (pid_t child; list >> child;) {
      const std::string stat =
          platform::fs::testing::read_vanishing_file("/proc/" + std::to_string(child) + "/stat");
      const auto paren = stat.rfind(')');
      out.emplace_back(child, paren == std::string::npos ? '?' : stat[paren + 2]);
    }
  }
  return out;
}

using platform::fs::testing::memory_kib;

/// What the agent may hold for one session's client (its stated bound), in KiB.
inline constexpr long kClientBacklogKib = static_cast<long>(trov_remote::kClientBacklog >> 10);
/// What the agent's resident size may grow by on top of that bound during a flood to a client that
/// reads nothing, in KiB: what the bound does not count (the block of events being written and its
/// copy gathered for the connection, the allocator's rounding and the free memory it keeps between
/// blocks) and the agent's own code and data first touched by a flood.
inline constexpr long kAboveBacklogKib = 16 * 1024;

/// What lies between a child's output and a client that reads nothing besides what the agent
/// queues, in bytes: the agent's send buffer (which grows up to the largest size tcp_wmem allows),
/// the client's receive buffer (the default size tcp_rmem gives: it grows only as its owner reads)
/// and the pipe the agent reads the child's output from (1 MiB, platform/process's read-ahead).
struct HeldBetween {
  std::size_t connection = 0;
  std::size_t pipe = std::size_t{1} << 20;
};

inline HeldBetween held_between_child_and_client() {
  auto field = [](const char* path, int index) {
    std::istringstream values(read_file(path));
    std::size_t value = 0;
    for (int i = 0; i <= index; ++i) values >> value;
    return value;
  };
  return {field("/proc/sys/net/ipv4/tcp_wmem", 2) + field("/proc/sys/net/ipv4/tcp_rmem", 1)};
}

/// How much a flood under the sanitizers sends past `held`, what lies between the child and a
/// client that reads nothing: a quarter more. There memory is not measured and every line costs
/// the agent many times as much, so the flood only has to pass what is held for the client's
/// reading to be what lets it go on.
inline std::size_t a_sanitizer_flood_past(std::size_t held) { return held + held / 4; }

/// Expects the agent `pid`'s peak resident size to stand within the client's bound (and the
/// allowance above it) of `idle_kib`, its resident size before the flood. The resident size
/// measures what the agent holds under glibc's allocator only: a sanitizer's allocator keeps what
/// was freed in quarantine and adds its shadow memory, so there nothing is checked, and the order
/// and completeness of what the client then reads stay the test.
inline void expect_peak_within_client_bound([[maybe_unused]] pid_t pid,
                                            [[maybe_unused]] long idle_kib) {
#ifndef TROV_SANITIZER_ALLOCATOR
  const long peak = memory_kib(pid, "VmHWM");
  EXPECT_LE(peak - idle_kib, kClientBacklogKib + kAboveBacklogKib)
      << "idle " << idle_kib << " KiB, peak " << peak << " KiB";
#endif
}

/// The processes in process group `pgid`.
inline std::vector<pid_t> group_members(pid_t pgid) {
  std::vector<pid_t> out;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_file(entry.path() / "stat");
    const auto paren = stat.rfind(')');
    if (paren == std::string::npos) continue;
    // After the command: state, ppid, pgrp.
    std::istringstream fields(stat.substr(paren + 2));
    char state = 0;
    pid_t ppid = 0, pgrp = 0;
    if (fields >> state >> ppid >> pgrp && pgrp == pgid) out.push_back(std::stoi(name));
  }
  return out;
}

/// Holds the client still for `seconds` while the agent works on: the agent's peak resident size
/// over that time is then in its status (VmHWM).
inline void read_nothing_for(std::chrono::seconds seconds) { std::this_thread::sleep_for(seconds); }

/// Reads nothing until the agent's writes to `connection` wait on the full connection (at least
/// 64 KiB unread on this side, looked at for up to 30 s), then for two seconds more.
inline void read_nothing_until_the_agent_waits(const Connection& connection) {
  const int fd = connection.native_handle();
  for (int waited = 0; waited < 300; ++waited) {
    int unread = 0;
    ::ioctl(fd, FIONREAD, &unread);
    if (unread >= (64 << 10)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  read_nothing_for(std::chrono::seconds(2));
}

/// Makes a FIFO at `path` (the tests' way of waiting for a child to reach a point).
inline void make_fifo(const std::filesystem::path& path) {
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
}

/// Writes one line to the FIFO at `path` once a reader has opened it.
inline void release(const std::filesystem::path& path) {
  const auto written = platform::testing::write_fifo_line(path);
  ASSERT_TRUE(written) << written.error();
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
    options.cwd = cwd_;
    if (!root_as_.empty()) options.root = root_as_;
    options.path = path;
    options.without_cgroups = without_cgroups_;
    options.refuse_clone3 = refuse_clone3_;
    if (!path)
      options.path_prefix =
          std::string(TROV_STANDINS_DIR) + "/cargo-faults:" + std::string(TROV_STANDINS_DIR);
    agent_ = std::make_unique<AgentProcess>(options);
    return *agent_;
  }

  /// Opens the session at `endpoint` ("driver/build") with `query` (without the "?").
  std::unique_ptr<Connection> open_at(const std::string& endpoint, const std::string& query) {
    auto connection = std::make_unique<Connection>(agent_->port(), kSessionSilenceS);
    connection->send(
        websocket_request("/environment/e2e/" + endpoint + (query.empty() ? "" : "?" + query)));
    auto answer = connection->read_response();
    EXPECT_TRUE(answer && answer->status == 101u);
    return connection;
  }

  /// The first `lines` lines the agent's children write to the FIFO at `path`, within
  /// `platform::testing::kFifoWait`; else what went wrong, with what the agent has said so far
  /// (a child that never writes is most often one that failed to start).
  std::expected<std::string, std::string> fifo_lines(const std::filesystem::path& path,
                                                     std::size_t lines = 1) const {
    auto text = platform::testing::read_fifo_lines(path, lines);
    if (!text && agent_)
      return std::unexpected(text.error() + "; agent output:\n" + agent_->output());
    return text;
  }

  Seen run_at(const std::string& endpoint, const std::string& query) {
    auto connection = open_at(endpoint, query);
    return read_session(*connection);
  }

  void write(const std::string& rel, const std::string& content) {
    tmp_.write("root/" + rel, content);
  }

  platform::testing::TempDir tmp_;
  /// Where the agent starts, and `--root` as written there; empty: the test's directory, and the
  /// tree's absolute path.
  std::string cwd_;
  std::string root_as_;
  std::string real_cargo_;
  /// Whether the agent runs as on a machine without control groups of version 2.
  bool without_cgroups_ = false;
  /// The error a seccomp filter answers clone3 with for the agent ("ENOSYS", "EPERM"); empty: none.
  std::string refuse_clone3_;
  std::unique_ptr<AgentProcess> agent_;
};

/// Sessions over a trov workspace whose benches run on GHDL.
class GhdlSessionTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    if (::access("/usr/bin/ghdl", X_OK) != 0) TROV_SKIP_UNLESS_CI("GHDL is not installed");
    write("trov.toml", "[workspace]\nname = \"w\"\nversion = \"0\"\n");
    write("hdl/unused.vhd", "entity unused is\nend entity;\n");
  }
};

}  // namespace sessions_e2e
