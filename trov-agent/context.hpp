// File: trov-agent/context.hpp
// The server's shared state, built once at start-up and reached by every request: the services
// the handlers use, and the environment check that the API interface runs before every operation.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/async/mutex.hpp"
#include "platform/http/error.hpp"
#include "platform/log/logger.hpp"
#include "tree-sync/scan.hpp"
#include "tree-sync/store.hpp"
#include "trov-agent/artifact_target.hpp"
#include "trov-agent/garage/store.hpp"
#include "trov-agent/identity.hpp"

namespace trov_agent {

/// The server's shared state. Requests hold it through a shared pointer and only read it; the
/// artifact-target service and `lock` carry their own synchronisation. No member is ever replaced,
/// and the whole is never moved (build it in place).
struct Context {
  /// The environment this agent serves.
  std::string environment;
  /// What this instance is.
  InstanceKind kind;
  /// The directory that holds the source tree (`--root`), absolute and canonical from start-up.
  /// Children, the workspace and messages take it by this path.
  std::filesystem::path root;
  /// The same directory, opened once at start-up: every scan, plan, commit, clear and build-output
  /// removal works beneath it, so that a component of the path renamed or replaced by a link later
  /// never moves where they read or write.
  trov_sync::scan::Root tree;
  /// The content store (`--store`).
  trov_sync::store::Store store;
  /// Where the credentials file is written.
  std::filesystem::path netrc;
  /// The artifact target: its file (`--artifact-target`) and the watch channel announcing it.
  ArtifactTargetService artifact_target;
  /// Present on an artifact instance only: owns the running object store.
  std::optional<garage::Store> object_store;
  /// Serialises the operations that change the tree (commit, clear, build-output removal).
  platform::async::FifoMutex lock;

  /// Whether `wanted` is this agent's environment, byte for byte. Logs nothing.
  bool serves(std::string_view wanted) const { return wanted == environment; }

  /// Succeeds when `wanted` is this agent's environment, byte for byte. Otherwise writes the
  /// WARNING "request for an environment this agent does not serve" (pairs `serving`, `wanted`)
  /// through `log` and returns a 404 whose client text is "Not Found" and whose logged text is
  /// "this agent serves '<serving>', not '<wanted>'".
  std::expected<void, platform::http::HttpError> check_environment(
      std::string_view wanted, const platform::log::Logger& log) const;
};

}  // namespace trov_agent
