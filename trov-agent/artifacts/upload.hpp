// File: trov-agent/artifacts/upload.hpp
// Putting build artifacts into the artifact target's bucket: one file under one key, or every
// output of a driver build, each signed with the target's keys and streamed from its file.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "api-types/records.hpp"
#include "platform/base/error.hpp"
#include "platform/curl/client.hpp"
#include "platform/log/logger.hpp"

namespace trov_agent::artifacts {

/// Why an upload failed: the S3 client's error, the I/O error of opening the file, or a final
/// answer of 300 or more ("the object store answered {status}").
class UploadError {
 public:
  enum class Kind : std::uint8_t { Client, Open, Status };

  static UploadError client(std::string text);
  static UploadError open(std::error_code error);
  static UploadError status(long status);

  Kind kind() const { return kind_; }
  std::string message() const;
  const platform::Cause* cause() const { return nullptr; }

 private:
  UploadError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

/// The S3 limits of the agent: 10 s to connect; below 1 KiB/s for 30 s the transfer fails. No
/// limit on the whole transfer, so large images take as long as they need.
platform::curl::Limits s3_limits();

/// The object key of a produced file: its path below `<root>/target` ("/" between components),
/// else its file name, else "artifact".
std::string object_key(const std::filesystem::path& root, const std::filesystem::path& path);

/// Uploads one file at a time over one connection. Blocking; use from one thread at a time.
class Uploader {
 public:
  explicit Uploader(platform::curl::Limits limits = s3_limits());

  /// Puts the file at `path` into the target's bucket as `key` (path-style, signed for the
  /// target's region with its keys, content type "application/octet-stream"), streaming it. A file
  /// below `root` is opened without following a link in any component below the root; any other
  /// file without following a final link. Only regular files are sent. A stop request ends a
  /// running transfer.
  std::expected<void, UploadError> put(const trov_api_types_versions::v1::S3Credentials& target,
                                       const std::filesystem::path& root,
                                       const std::filesystem::path& path, std::string_view key,
                                       std::stop_token stop = {});

 private:
  platform::curl::Limits limits_;
  platform::curl::Client client_;
};

/// `Uploader::put` with a fresh client, on the blocking pool. Cancelling the awaiting task stops a
/// running transfer.
boost::asio::awaitable<std::expected<void, UploadError>> upload(
    trov_api_types_versions::v1::S3Credentials target, std::filesystem::path root,
    std::filesystem::path path, std::string key);

/// Uploads `paths` in order under their `object_key`s, one at a time over one connection, logging
/// INFO "uploaded a build artifact" (`key`, `bucket`, `path`) or WARNING "cannot upload a build
/// artifact" (`error`, `path`) for each; answers how many went up. Once the awaiting task is
/// cancelled no further file starts and the running transfer stops.
boost::asio::awaitable<std::uint64_t> upload_all(platform::log::Logger log,
                                                 trov_api_types_versions::v1::S3Credentials target,
                                                 std::filesystem::path root,
                                                 std::vector<std::filesystem::path> paths,
                                                 platform::curl::Limits limits = s3_limits());

/// The blocking body of `upload_all`, for callers already on the blocking pool.
std::uint64_t upload_all_blocking(const platform::log::Logger& log,
                                  const trov_api_types_versions::v1::S3Credentials& target,
                                  const std::filesystem::path& root,
                                  const std::vector<std::filesystem::path>& paths,
                                  Uploader& uploader, std::stop_token stop);

}  // namespace trov_agent::artifacts
