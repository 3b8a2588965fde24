// File: trov-agent/artifact_target.hpp
// The artifact-target service: the remembered target's file and the watch channel that announces
// it, kept in step by one asynchronous lock, so that the file and the channel always name the
// same target and no event loop waits for the disk.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <filesystem>
#include <optional>

#include "api-types/records.hpp"
#include "platform/async/mutex.hpp"
#include "platform/async/watch.hpp"
#include "trov-agent/artifacts.hpp"

namespace trov_agent {

/// The remembered artifact target: where a vivado instance uploads its build outputs. Empty until
/// somebody says.
using ArtifactTarget = std::optional<trov_api_types_versions::v1::S3Credentials>;

/// Owns the artifact-target file and the sending side of its watch channel. Shared by every
/// request; never moved once made.
class ArtifactTargetService {
 public:
  /// `file` is where the target is remembered; `sender`'s current value is the target recalled
  /// from it at start-up.
  ArtifactTargetService(std::filesystem::path file,
                        platform::async::WatchSender<ArtifactTarget> sender);
  ArtifactTargetService(const ArtifactTargetService&) = delete;
  ArtifactTargetService& operator=(const ArtifactTargetService&) = delete;

  /// The file the target is remembered in.
  const std::filesystem::path& file() const { return file_; }

  /// The target announced last (none until somebody says).
  ArtifactTarget current() const { return sender_.borrow(); }

  /// Remembers `target` in the file, written on the blocking pool, and only once the file holds it
  /// announces it on the channel. Puts are served one at a time in arrival order, so the file and
  /// the channel end with the same target whatever the interleaving. On failure nothing is
  /// announced.
  boost::asio::awaitable<std::expected<void, artifacts::ArtifactError>> put(
      trov_api_types_versions::v1::S3Credentials target);

 private:
  std::filesystem::path file_;
  platform::async::WatchSender<ArtifactTarget> sender_;
  /// Held from the write of the file to the announcement.
  platform::async::FifoMutex lock_;
};

}  // namespace trov_agent
