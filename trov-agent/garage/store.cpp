// File: trov-agent/garage/store.cpp
#include "trov-agent/garage/store.hpp"

#include <sys/stat.h>

#include <boost/asio/this_coro.hpp>

#include "platform/async/blocking.hpp"
#include "platform/text/unicode.hpp"

namespace trov_agent::garage {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// Creates the directory with its parents; one that already exists is fine.
std::expected<void, GarageError> make_directory(const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::create_directories(path, error);
  // Success is checked once more, because the path may exist as something other than a directory.
  // If that look itself fails, it sets `error`, and the last `!error` keeps this more exact cause
  // from being overwritten.
  if (!error && !std::filesystem::is_directory(path, error) && !error)
    error = std::make_error_code(std::errc::not_a_directory);
  if (error) return std::unexpected(GarageError::create_dir(path.string(), error));
  return {};
}

}  // namespace

// Runs one `garage` command against `config`. The path and arguments are taken by value because
// the coroutine may be suspended while they are needed; `launcher` is a reference and must outlive
// the wait.
asio::awaitable<std::expected<void, GarageError>> run_garage(Launcher& launcher,
                                                             std::filesystem::path config,
                                                             std::vector<std::string> arguments) {
  std::string joined;
  // Kept for the error message only, without the "-c" and path added below, so a failure reads as
  // "layout apply --version 1".
  for (const std::string& argument : arguments) joined += (joined.empty() ? "" : " ") + argument;
  std::vector<std::string> argv = {"-c", config.string()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  auto outcome = co_await launcher.run(std::move(argv));
  // Failures have two levels: an error from the launcher gives no outcome at all, while a command
  // that ran and failed has an outcome without success and is reported with its output.
  if (!outcome) co_return std::unexpected(GarageError::not_installed(outcome.error()));
  if (!outcome->success) {
    co_return std::unexpected(GarageError::command(
        joined,
        platform::text::to_utf8_lossy(outcome->err) + platform::text::to_utf8_lossy(outcome->out)));
  }
  co_return std::expected<void, GarageError>();
}

// Gives a new store its one-node layout and leaves an existing layout alone, so it can run at
// every start. The server must already answer, as both the admin API and the commands talk to it.
asio::awaitable<std::expected<void, GarageError>> ensure_layout(Launcher& launcher,
                                                                std::filesystem::path config,
                                                                Admin& admin,
                                                                const Settings& settings,
                                                                const platform::log::Logger& log) {
  auto version = co_await admin.layout_version();
  if (!version) co_return std::unexpected(std::move(version).error());
  if (*version != 0) {
    log.info("garage already has a cluster layout");
    co_return std::expected<void, GarageError>();
  }
  auto status = co_await admin.get(Endpoint("GetClusterStatus"));
  if (!status) co_return std::unexpected(std::move(status).error());
  // contains() is asked first because operator[] on this non-const object would insert a missing
  // "nodes". The checks below rely on short-circuiting: element 0 is touched only once the array
  // is known to have one.
  const json* nodes =
      status->is_object() && status->contains("nodes") ? &(*status)["nodes"] : nullptr;
  if (nodes == nullptr || !nodes->is_array() || nodes->empty() || !(*nodes)[0].is_object() ||
      !(*nodes)[0].contains("id") || !(*nodes)[0]["id"].is_string())
    co_return std::unexpected(GarageError::unexpected("GetClusterStatus"));
  const std::string node = (*nodes)[0]["id"].get<std::string>();
  log.info("assigning a cluster layout", {{"node", node}});
  std::vector<std::string> assign = {"layout", "assign",          "-z", "trov",
                                     "-c",     settings.capacity, node};
  auto assigned = co_await run_garage(launcher, config, std::move(assign));
  if (!assigned) co_return std::unexpected(std::move(assigned).error());
  // Assigning only stages the change; applying puts it in force. Garage expects the next version
  // number here, which is 1 because this point is reached only at version 0.
  std::vector<std::string> apply = {"layout", "apply", "--version", "1"};
  co_return co_await run_garage(launcher, config, std::move(apply));
}

// Brings Garage up in a fixed order: directories, configuration, server, readiness, layout,
// credentials. Each step needs the ones before it, and the first error ends the sequence.
// `launcher` must outlive the coroutine.
asio::awaitable<std::expected<Store, GarageError>> start(Settings settings, std::string environment,
                                                         platform::log::Logger log,
                                                         Launcher& launcher, AdminTiming timing) {
  for (const auto& directory : {settings.root, settings.root / "meta", settings.root / "data"}) {
    if (auto made = make_directory(directory); !made)
      co_return std::unexpected(std::move(made).error());
  }
  const std::filesystem::path config = settings.root / "garage.toml";
  auto token = ensure_config(config, settings);
  if (!token) co_return std::unexpected(std::move(token).error());

  log.info("starting garage", {{"config", config}});
  std::vector<std::string> server = {"-c", config.string(), "server"};
  // Handed to the launcher so that work accompanying the server, such as forwarding its output,
  // runs on the same executor as this coroutine.
  const auto executor = co_await asio::this_coro::executor;
  auto child = launcher.start_server(executor, std::move(server));
  if (!child) co_return std::unexpected(GarageError::not_installed(child.error()));

  // From here on every failure drops `child`, which kills Garage, before the error is returned.
  Admin admin(settings.admin_port, std::move(*token), timing);
  // Refers to the server object itself, not to the pointer that owns it.
  ServerProcess& server_process = **child;
  // The callback lets the wait stop as soon as the process has ended, instead of asking a dead
  // server until the deadline.
  auto ready = co_await admin.wait_until_ready(
      [&server_process] { return !server_process.ended().has_value(); });
  if (!ready && ready.error().kind() == GarageError::Kind::Exited) {
    // Reported at once, with what Garage said before it went.
    auto lines = co_await server_process.last_lines();
    co_return std::unexpected(
        GarageError::exited(server_process.ended().value_or("ended"), std::move(lines)));
  }
  if (!ready) co_return std::unexpected(std::move(ready).error());
  // The layout comes before the credentials because Garage cannot store keys and buckets until one
  // is in force.
  if (auto layout = co_await ensure_layout(launcher, config, admin, settings, log); !layout)
    co_return std::unexpected(std::move(layout).error());
  auto minted = co_await ensure_credentials(settings, admin, std::move(environment), log);
  if (!minted) co_return std::unexpected(std::move(minted).error());
  // Ownership of the server passes to the Store: from here Garage lives until the caller releases
  // it.
  co_return Store{.credentials = std::move(minted->credentials),
                  .buckets = std::move(minted->buckets),
                  .child = std::move(*child)};
}

}  // namespace trov_agent::garage
