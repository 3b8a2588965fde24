// File: trov-agent/context.hpp
// The server's shared state, built once at start-up and reached by every request, and the
// environment check that every endpoint runs first.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "api-types/records.hpp"
#include "platform/async/mutex.hpp"
#include "platform/async/watch.hpp"
#include "platform/http/error.hpp"
#include "platform/log/logger.hpp"
#include "tree-sync/store.hpp"

namespace trov_agent {

/// The remembered artifact target: where a vivado instance uploads its build outputs. Empty until
/// somebody says.
using ArtifactTarget = std::optional<trov_api_types_versions::v1::S3Credentials>;

/// The running object store of an artifact instance. A placeholder until the object-store module
/// exists; `Context::object_store` is always empty meanwhile.
struct ObjectStore {};

/// The server's shared state. Requests hold it through a shared pointer and only read it; the
/// artifact-target watch and `lock` carry their own synchronisation. No member is ever replaced.
struct Context {
  /// The environment this agent serves.
  std::string environment;
  /// The directory that holds the source tree (`--root`).
  std::filesystem::path root;
  /// The content store (`--store`).
  trov_sync::store::Store store;
  /// Where the credentials file is written.
  std::filesystem::path netrc;
  /// The remembered artifact-target file (`--artifact-target`).
  std::filesystem::path artifact_target;
  /// The sending side of the artifact-target watch; its first value is the recalled target.
  platform::async::WatchSender<ArtifactTarget> target;
  /// Present on an artifact instance only: owns the running object store.
  std::optional<ObjectStore> object_store;
  /// Serialises the operations that change the tree (commit, clear, build-output removal).
  platform::async::FifoMutex lock;

  /// Succeeds when `wanted` is this agent's environment, byte for byte. Otherwise writes the
  /// WARNING "request for an environment this agent does not serve" (pairs `serving`, `wanted`)
  /// through `log` and returns a 404 whose client text is "Not Found" and whose logged text is
  /// "this agent serves '<serving>', not '<wanted>'".
  std::expected<void, platform::http::HttpError> check_environment(
      std::string_view wanted, const platform::log::Logger& log) const;
};

}  // namespace trov_agent
