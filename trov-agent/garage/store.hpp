// File: trov-agent/garage/store.hpp
// Bringing up the object store of an artifact instance: directories and garage.toml, the Garage
// server as a child, the readiness wait, the one-time cluster layout, the key and buckets. The
// result is the running `Store`, whose release kills Garage.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "api-types/records.hpp"
#include "platform/log/logger.hpp"
#include "trov-agent/garage/admin.hpp"
#include "trov-agent/garage/config.hpp"
#include "trov-agent/garage/credentials.hpp"
#include "trov-agent/garage/error.hpp"

namespace trov_agent::garage {

/// The Garage server while it runs. Releasing it kills the server's process group and reaps it.
class ServerProcess {
 public:
  virtual ~ServerProcess() = default;
  /// How the server ended ("exit code 1"), once it has; nothing while it runs. Never waits.
  virtual std::optional<std::string> ended() { return std::nullopt; }
  /// The server's last lines of output (at most `kept_lines`), once all it wrote before it ended
  /// has been read (or a generous while has passed: something it started may still hold its
  /// output open).
  virtual boost::asio::awaitable<std::vector<std::string>> last_lines() {
    co_return std::vector<std::string>();
  }

  /// How many of the server's last lines are kept for a report.
  static constexpr std::size_t kept_lines = 20;
};

/// How a run of the `garage` tool ended.
struct CommandOutcome {
  /// Exited with status 0.
  bool success = false;
  std::string out;
  std::string err;
};

/// Starts `garage` (found through PATH) as a child: the server, and runs of its command-line tool.
class Launcher {
 public:
  virtual ~Launcher() = default;
  /// Starts `garage <arguments>` with the agent's working directory and environment, in a process
  /// group of its own that dies with the agent. Its output reaches the agent's standard output and
  /// error line by line, the last lines kept for a report should it end during start-up.
  virtual std::expected<std::unique_ptr<ServerProcess>, std::error_code> start_server(
      boost::asio::any_io_executor executor, std::vector<std::string> arguments) = 0;
  /// Runs `garage <arguments>` to its end with standard output and error captured; the child is
  /// left to finish when the caller stops waiting.
  virtual boost::asio::awaitable<std::expected<CommandOutcome, std::error_code>> run(
      std::vector<std::string> arguments) = 0;
};

/// The running, provisioned object store.
struct Store {
  /// The minted key (`endpoint` and `bucket` empty, `region` "garage").
  trov_api_types_versions::v1::S3Credentials credentials;
  /// Instance kind to bucket name.
  std::map<std::string, std::string> buckets;
  /// The Garage server; releasing it kills Garage.
  std::unique_ptr<ServerProcess> child;
};

/// Runs `garage -c <config> <arguments>` to its end: `NotInstalled` when it cannot be started,
/// `Command` (arguments joined by spaces; standard error then standard output) when it fails.
boost::asio::awaitable<std::expected<void, GarageError>> run_garage(
    Launcher& launcher, std::filesystem::path config, std::vector<std::string> arguments);

/// Makes sure the cluster has a layout: with layout version 0 the first node is assigned to the
/// zone "trov" with the configured capacity and the layout applied as version 1.
boost::asio::awaitable<std::expected<void, GarageError>> ensure_layout(
    Launcher& launcher, std::filesystem::path config, Admin& admin, const Settings& settings,
    const platform::log::Logger& log);

/// Brings the object store up. On any failure after Garage was started, Garage is killed before
/// the error is returned.
boost::asio::awaitable<std::expected<Store, GarageError>> start(Settings settings,
                                                                std::string environment,
                                                                platform::log::Logger log,
                                                                Launcher& launcher,
                                                                AdminTiming timing = {});

}  // namespace trov_agent::garage
