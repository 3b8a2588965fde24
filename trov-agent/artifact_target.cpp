// File: trov-agent/artifact_target.cpp
#include "trov-agent/artifact_target.hpp"

#include <utility>

#include "platform/async/blocking.hpp"

namespace trov_agent {

namespace v1 = trov_api_types_versions::v1;

ArtifactTargetService::ArtifactTargetService(std::filesystem::path file,
                                             platform::async::WatchSender<ArtifactTarget> sender)
    : file_(std::move(file)), sender_(std::move(sender)) {}

boost::asio::awaitable<std::expected<void, artifacts::ArtifactError>> ArtifactTargetService::put(
    v1::S3Credentials target) {
  // The lock is asynchronous: a second put waits without holding up its event loop, and the write
  // itself (a new file, forced out by the rename) runs on the blocking pool.
  auto guard = co_await lock_.lock();
  // A cancelled wait means the request went away before its turn: the file was not written.
  if (!guard) {
    co_return std::unexpected(
        artifacts::ArtifactError(artifacts::ArtifactError::Kind::Write, file_.string(),
                                 std::make_error_code(std::errc::operation_canceled)));
  }
  // The work captures by reference: this frame outlives it, and g++ 12 destroys twice a lambda in
  // a co_await's operand that captures a record by value.
  auto remembered = co_await platform::async::run_blocking(
      [this, &target]() { return artifacts::remember(file_, target); });
  if (!remembered) co_return std::unexpected(std::move(remembered).error());
  sender_.send(ArtifactTarget(std::move(target)));
  co_return std::expected<void, artifacts::ArtifactError>{};
}

}  // namespace trov_agent
