// File: tests/support/agent_process.hpp
// The real `trov-agent serve` run as a child process for end-to-end tests: on 127.0.0.1 with a port
// the system chooses, in temporary directories, with the environment and PATH the test gives it,
// its log (standard output) kept for the test to read.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

/// The paths and identity an agent runs with.
struct AgentOptions {
  std::string root;
  std::string store;
  std::string netrc;
  std::string artifact_target;
  std::string environment = "e2e";
  /// The umask the agent runs under.
  mode_t umask = 022;
  /// The soft limit on open descriptors the agent starts with; the inherited one when 0.
  rlim_t descriptor_soft_limit = 0;
  /// The instance kind (`--kind`).
  std::string kind = "talvex";
  /// Further command-line options, after the ones above.
  std::vector<std::string> extra_args = {};
  /// Directories put in front of `PATH` (stand-ins), joined with ":"; empty leaves PATH alone.
  std::string path_prefix = {};
  /// `PATH` itself, replacing the test's, when set (applied before `path_prefix`).
  std::optional<std::string> path = std::nullopt;
  /// Further environment variables; an empty value removes the variable.
  std::vector<std::pair<std::string, std::string>> env = {};
  /// The directory the agent starts in (relative paths above are taken from there); empty: the
  /// test's own.
  std::string cwd = {};
  /// Whether the agent is expected to listen; when not, the test waits for its exit instead.
  bool expect_listening = true;
  /// Runs the agent in a mount namespace of its own where no control group hierarchy of version 2
  /// is mounted, as on a machine without one (needs root).
  bool without_cgroups = false;
  /// Runs the agent under a seccomp filter that answers clone3 with this error ("ENOSYS" or
  /// "EPERM"), as container runtimes' default profiles do; empty: clone3 as the machine has it.
  std::string refuse_clone3 = {};
};

/// One running agent. Destroying it stops the process (SIGTERM, as a service manager does; SIGKILL
/// when it does not end) and reaps it. What a run killed for good leaves on the machine (its
/// control group, its record of children) is removed once the test ends, unless a later agent on
/// the same store took it over, as a restart does.
class AgentProcess {
 public:
  /// Starts the agent and waits until it listens (failing the test when it does not).
  explicit AgentProcess(AgentOptions options);
  ~AgentProcess();
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  /// Sends SIGKILL and reaps the process.
  void kill_hard();
  /// Waits up to `timeout` for the agent to end on its own; its exit status, or -1 when it did not
  /// end in time (it is then killed).
  int wait_exit(std::chrono::seconds timeout);
  pid_t pid() const { return pid_; }

  /// Everything the agent wrote to standard output so far.
  std::string output() const;
  /// The log records written so far, parsed.
  std::vector<nlohmann::json> records() const;
  /// How long a wait for a record lasts at most: what the agent logs comes at once on a quiet
  /// machine, but a loaded one can hold it back for many seconds.
  static constexpr std::chrono::seconds kRecordWait{60};
  /// The records whose `msg` is `msg`, waiting up to `kRecordWait` for at least `count` of them
  /// (no longer once the agent has ended).
  std::vector<nlohmann::json> wait_for(const std::string& msg, std::size_t count = 1) const;
  /// Whether a record `msg` whose member `key` is `value` appears within `kRecordWait`.
  bool wait_for_pair(const std::string& msg, const std::string& key,
                     const std::string& value) const;

 private:
  void read_output(int fd);
  /// Whether the agent's output has ended (it has written everything it will).
  bool has_ended() const;

  /// Notes what this run leaves on the machine should it not stop by itself, for the end of the
  /// test: its control group and its record, as its start-up record names them.
  void note_leftovers();

  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  std::thread reader_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::string output_;
  bool ended_ = false;
};

/// The path of the built agent.
std::string agent_program();

/// The executable `name` in the first directory of this process's PATH that has it; empty when
/// none has.
std::string on_path(const std::string& name);

/// The environment that runs the real Rust toolchain with `home` as HOME: rustup's and cargo's
/// own homes stay the real ones (they hold the toolchains), and cargo works offline.
std::vector<std::pair<std::string, std::string>> toolchain_environment(const std::string& home);

}  // namespace test_support
