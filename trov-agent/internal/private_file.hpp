// File: trov-agent/internal/private_file.hpp
// Writing a file that holds secrets: mode 0600 from its first byte, written under no name and
// renamed into place whole.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "platform/base/error.hpp"

namespace trov_agent::internal {

/// Whether the new file is given the owner and group of the directory it lands in.
enum class OwnerOfDirectory : bool { No, Yes };

/// Where writing a private file failed: creating or opening its directory ("creating {dir}"),
/// writing the file ("writing {file}"), or reading or setting owners ("reading the owner of
/// {dir or file}"); the operating-system error is its cause.
class PrivateFileError {
 public:
  enum class Step : std::uint8_t { CreateDir, Write, Owner };

  PrivateFileError(Step step, const std::filesystem::path& path, std::error_code error);

  Step step() const { return step_; }
  /// The directory (CreateDir) or the file; for Owner whichever of the two failed.
  const std::string& path() const { return io_.path(); }
  std::error_code code() const { return io_.code(); }
  std::string message() const { return io_.message(); }
  const platform::Cause* cause() const { return io_.cause(); }

 private:
  Step step_;
  platform::IoError io_;
};

/// Replaces the file at `path` by one holding `contents`. Missing parent directories are created;
/// a path whose last component is empty, "." or ".." fails with EISDIR. The file is created
/// unnamed in the open directory with mode exactly 0600 (whatever the umask), written whole, given
/// the directory's owner and group on its descriptor when `owner` says so, flushed to disk, and
/// then renamed over the old file in one step; the directory is flushed too before success.
std::expected<void, PrivateFileError> write_private_file(const std::filesystem::path& path,
                                                         std::string_view contents,
                                                         OwnerOfDirectory owner);

}  // namespace trov_agent::internal
