// File: trov-agent/serve.hpp
// The subcommands: `serve` (start-up in its fixed order, then the HTTP server until it ends),
// `bench-one` and `emit-spec`.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/async/watch.hpp"
#include "platform/log/logger.hpp"
#include "trov-agent/cli.hpp"
#include "trov-agent/context.hpp"

namespace trov_agent {

/// Runs the agent: logger, identity, directories, credentials path, the object store of an artifact
/// instance, the remembered artifact target, the upload loop of a vivado instance, the shared
/// context, then the HTTP server. Returns when the server ends without an error; every fatal error
/// writes one ERROR record and ends the process with status 1. Connections are served on `workers`
/// in turn (the runtime's event loops); empty, they are served on the caller's executor.
boost::asio::awaitable<void> serve(ServerArgs args,
                                   std::vector<boost::asio::any_io_executor> workers = {});

/// Where the agent keeps the record of its children that must not outlive it: beside the store
/// `store`, named after it ("/var/lib/trov-agent/store.children"), so that agents with stores of
/// their own never end each other's children.
std::filesystem::path children_record(std::filesystem::path store);

/// Runs exactly one testbench; ends the process with status 1 on any failure. Its caller has a
/// SIGTERM, SIGINT or SIGHUP end its children and then the process of that signal, at any point
/// (`platform::process::end_children_when_stopped` on the loop it runs on, before that loop runs,
/// and `platform::process::command_loop_returned` once the loop's `run` returns).
boost::asio::awaitable<void> bench_one(BenchOneArgs args);

/// The tree root as the agent keeps it from start-up on: absolute and free of links (the form in
/// which cargo, the file searches and every child report paths below it), however `--root` was
/// written. A root that does not exist is made absolute and normal instead.
std::filesystem::path canonical_root(const std::filesystem::path& root);

/// Writes the API's OpenAPI document to standard output.
void emit_spec();

/// Ends the process with `status` once every record logged so far has reached the output.
[[noreturn]] void exit_after_log(const platform::log::Logger& log, int status);

/// Stops the process with status 101 after writing "<message>: <cause>" to standard error: an
/// expectation of the program itself failed.
[[noreturn]] void fail_expectation(std::string_view message, std::string_view cause);

/// The Bunyan `name` of every record.
inline constexpr std::string_view log_name = "trov-agent";

/// The largest request body the agent takes (128 MiB); longer bodies are refused with 400.
inline constexpr std::size_t request_body_limit = 134217728;

// The start-up steps that belong to the object store and the artifact uploads.

/// On an artifact instance: brings up the object store (Garage started through `launcher`), or
/// says why it cannot.
boost::asio::awaitable<std::expected<garage::Store, garage::GarageError>> start_object_store(
    const ServerArgs& args, const std::string& environment, const platform::log::Logger& log,
    garage::Launcher& launcher);

/// The artifact target remembered in `file` (none when no file is there), or why it cannot be read.
std::expected<ArtifactTarget, artifacts::ArtifactError> recall_artifact_target(
    const std::filesystem::path& file);

/// On a vivado instance: the upload loop, detached; it holds the receiving side for as long as it
/// runs, which is until the sending side is gone.
void start_artifact_uploads(boost::asio::any_io_executor executor, std::filesystem::path root,
                            platform::async::WatchReceiver<ArtifactTarget> target,
                            platform::log::Logger log);

}  // namespace trov_agent
