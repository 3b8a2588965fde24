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
  /// Children, the workspace and messages take it by this path. Nothing holds it open: each
  /// request opens the directory standing at this path when it starts (`open_tree`), so that a
  /// root moved away and made again is the one a sync writes and the children see, while no write
  /// ever lands outside it.
  std::filesystem::path root;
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

  /// The directory that stands at `root` now, reached without following any link: every plan,
  /// commit, clear, build-output removal and session works on it, and children are handed `root`
  /// only once it has been found so. A root that is gone, that is not a directory, or whose path
  /// now runs through a symbolic link is refused with a 409 naming the root (logged as the WARNING
  /// "the tree's root cannot be used" with `root` and `error`); any other failure to open it is a
  /// 500 (the same record, as an ERROR). Nothing is then read or written.
  std::expected<trov_sync::scan::Root, platform::http::HttpError> open_tree(
      const platform::log::Logger& log) const;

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
