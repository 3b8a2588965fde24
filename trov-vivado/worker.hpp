// File: trov-vivado/worker.hpp
// The Vivado backend: Vivado in Tcl mode on a 24×80 pseudo-terminal, sourcing the shim, which
// connects back over a loopback socket. Requests go out on the socket; the shim's output chunks,
// RPC calls and responses come back on it, while Vivado's own terminal output is read on the same
// event loop, classified and delivered alongside.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "eda-protocol/backend.hpp"
#include "platform/async/backlog.hpp"
#include "platform/fs/fd.hpp"
#include "trov-vivado/rpc.hpp"
#include "trov-vivado/terminal.hpp"

namespace trov_vivado::worker {

/// The project to create or reopen once the shim is connected.
struct AutoProject {
  std::string name;
  std::string part;
  /// The directory under which on-disk projects live; absent means an in-memory project.
  std::optional<std::filesystem::path> persist_dir;
  /// The lock that keeps other sessions off the on-disk project; held as long as the backend.
  std::shared_ptr<const platform::fs::Fd> project_lock;
};

/// What the caller decides about a backend.
struct VivadoConfig {
  /// The Vivado executable; absent: found by `resolve_vivado`.
  std::optional<std::filesystem::path> vivado;
  /// Vivado's working directory; absent: a fresh temporary directory, or the project directory.
  std::optional<std::filesystem::path> cwd;
  /// Receives the verbose copy of terminal lines; absent: standard error.
  std::optional<std::filesystem::path> verbose_log;
  /// Receives the raw terminal transcript; absent: none.
  std::optional<std::filesystem::path> raw_log;
  std::optional<AutoProject> auto_project;
  /// Answers the shim's RPC calls; absent: every call is answered with an error.
  std::shared_ptr<rpc::RpcHandler> rpc_handler;
  /// Copy terminal lines that are not shown to the verbose log.
  bool verbose = false;
  /// Passed to the shim as TROV_INFO_WITH_STACK.
  bool info_with_stack = false;
  /// How long the shim has to connect (at start and after a respawn). Tests shorten it.
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(180)};
  /// How long shutdown waits for the response and the exit before killing. Tests shorten it.
  std::chrono::milliseconds shutdown_timeout{std::chrono::seconds(10)};
  /// How long a request whose answer has come waits for its end marker while the terminal gives
  /// nothing more; past it the answer goes out with the output seen so far, and a warning. Time
  /// spent waiting for the client to take output does not count.
  std::chrono::milliseconds marker_grace{std::chrono::seconds(1)};
  /// Receives the backend's warnings for the agent's log; absent: standard error.
  std::function<void(std::string_view)> warn;
};

/// The Vivado executable: the configured one, else $TROV_VIVADO when set and not empty, else the
/// first regular file named `vivado` on PATH.
std::expected<std::filesystem::path, trov_eda::BackendError> resolve_vivado(
    const VivadoConfig& config);

/// Sends SIGINT to the process group `pid` leads. Does nothing for a pid of 1 or less, or one
/// that is not a live child this agent started.
void interrupt_process_group(std::uint32_t pid);

/// `value` as one Tcl word with its text unchanged: in braces when that is exact, else with
/// special characters escaped.
std::string tcl_word(std::string_view value);

/// The Tcl that creates or reopens the session's project.
std::string project_setup_tcl(const AutoProject& project);

/// The text of TROV_TRACE_MESSAGE_SOURCES read as a flag: on unless absent, empty, "0" or "false"
/// in any case (blanks around it ignored).
bool trace_flag_value(std::optional<std::string_view> value);

class Internals;

/// Vivado as an `EdaBackend`. Used by one task at a time, on the event loop that spawned it.
class VivadoBackend final : public trov_eda::EdaBackend {
 public:
  /// Starts Vivado with the shim and waits for the shim to connect; then sets up the project.
  static boost::asio::awaitable<
      std::expected<std::unique_ptr<VivadoBackend>, trov_eda::BackendError>>
  spawn(VivadoConfig config);

  /// Kills Vivado's process group if it still runs and removes the temporary directories.
  ~VivadoBackend() override;

  std::string_view name() const override { return "vivado"; }
  boost::asio::awaitable<std::expected<trov_eda::EvalOutput, trov_eda::BackendError>> eval(
      std::string tcl) override;
  /// Also ends at once when its task is cancelled, wherever it waits (the shim's answer, an RPC
  /// call's answer, the shim's reconnection); the backend stays usable only for being dropped.
  boost::asio::awaitable<std::expected<trov_eda::protocol::Response, trov_eda::BackendError>> send(
      trov_eda::protocol::Request request) override;
  void set_stdout_sink(std::optional<trov_eda::Sink> sink) override;
  /// The bound on what the sink's receiver holds (nothing: no bound). While it is full, terminal
  /// output is not handled: beyond a little read ahead, it waits on Vivado's terminal.
  void set_sink_backlog(std::shared_ptr<platform::async::Backlog> backlog);
  boost::asio::awaitable<std::expected<void, trov_eda::BackendError>> shutdown() override;

  /// Interrupts the running request: SIGINT to Vivado's process group. The request goes on
  /// waiting for its answer, however long Vivado takes to honour the signal; only word of a
  /// torn-down shim on the terminal ends it otherwise. Nothing is ever typed at Vivado's prompt
  /// on an interrupt's account: while the shim may still run user code, that code would read it.
  /// Nothing once `shutdown` has taken the child.
  void interrupt();

  /// Waits for Vivado to exit, and describes how it ended. Cancellable; it holds the child's state
  /// only, so it may go on after the backend is released.
  boost::asio::awaitable<std::string> exited();

  /// The child's process id; absent once `shutdown` has taken the child.
  std::optional<std::uint32_t> child_pid() const;

 private:
  explicit VivadoBackend(std::unique_ptr<Internals> internals);
  std::unique_ptr<Internals> in_;
};

}  // namespace trov_vivado::worker
