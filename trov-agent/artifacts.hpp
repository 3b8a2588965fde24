// File: trov-agent/artifacts.hpp
// The remembered artifact target: where this instance's build artifacts go (the object store, the
// bucket and the key that opens it), kept in a file so that a restart does not lose it, and read
// back once at start-up into the watch channel the rest of the agent reads it from.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "api-types/records.hpp"
#include "platform/base/error.hpp"

namespace trov_agent::artifacts {

/// The error of the artifact-target file: a failure of the disk (a `platform::IoError` whose cause
/// is the operating-system error) or a file that does not hold a target (no cause).
class ArtifactError {
 public:
  enum class Kind : std::uint8_t { Write, Read, Corrupt };

  /// `path` and `error` name the failure of the disk (Write, Read); both are empty for Corrupt.
  explicit ArtifactError(Kind kind, std::string path = {}, std::error_code error = {});

  Kind kind;
  /// The path that could not be written or created (Write) or read (Read); empty for Corrupt.
  std::string path;

  /// "writing {}", "reading {}" or "the stored artifact target is not readable".
  std::string message() const;
  /// The operating-system error (Write, Read).
  const platform::Cause* cause() const { return io_ ? io_->cause() : nullptr; }
  std::string debug_string() const;

 private:
  std::optional<platform::IoError> io_;
};

/// The longest value each member of an artifact target may hold, in bytes.
inline constexpr std::size_t max_endpoint_bytes = 2048;
inline constexpr std::size_t max_region_bytes = 64;
inline constexpr std::size_t max_access_key_bytes = 128;
inline constexpr std::size_t max_secret_bytes = 256;

/// Why `target` cannot be used to reach a store, naming the member at fault; nothing when it can.
/// The endpoint must not be empty, since every upload goes there. Its members go into the signed
/// requests of every upload (the region into the signature's scope,
/// the access key into the Authorization header, the bucket into the object's path), so: no member
/// may hold a control character or exceed its length; the region may hold only ASCII letters,
/// digits, '-' and '_'; the access key only those and '.'; and the bucket must follow S3's rules
/// for bucket names.
std::optional<std::string> target_refusal(const trov_api_types_versions::v1::S3Credentials& target);

/// Replaces the file at `path` with `target` in its pretty JSON form (no final line break),
/// creating missing directories on the way. The file holds a secret key, so it is written under a
/// temporary name with mode 0600 from its first byte and renamed into place once complete: the
/// path holds either the old record or the new one, never a mixture or a truncated file.
std::expected<void, ArtifactError> remember(
    const std::filesystem::path& path, const trov_api_types_versions::v1::S3Credentials& target);

/// The target remembered at `path`; nothing when no regular file is there (links followed).
/// An unreadable or non-UTF-8 file is `Read`, one that does not hold a target `Corrupt`.
std::expected<std::optional<trov_api_types_versions::v1::S3Credentials>, ArtifactError> recall(
    const std::filesystem::path& path);

}  // namespace trov_agent::artifacts
