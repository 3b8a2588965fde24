// File: tree-sync/scan.hpp
// The tree scan: the source tree on disk described in the terms of a manifest, one `FileEntry` per
// regular file that the rules keep. Entries named `target` or `.git` at any depth below the root,
// symbolic links, anything that is not a regular file, and files matched by the tree's own
// `.gitignore` and `.ignore` files are left out; a file the scan leaves out is never counted as
// held, never compared and never deleted by the reconciliation.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "api-types/records.hpp"
#include "platform/async/pool.hpp"
#include "platform/base/error.hpp"
#include "platform/fs/fd.hpp"
#include "platform/fs/walk.hpp"

namespace trov_sync::scan {

using trov_api_types_versions::v1::FileEntry;

/// The error of a scan: the walk failed (caused by the walker's error), a file could not be read
/// (a `platform::IoError`), or a path is not UTF-8 (no cause).
class ScanError {
 public:
  enum class Kind : std::uint8_t { Walk, Read, NotUtf8 };

  /// The walk of `root` failed.
  static ScanError walk_failed(std::string root, platform::fs::WalkError error);
  /// The file at `path` (its full path) could not be read.
  static ScanError read_failed(std::string path, std::error_code error);
  /// The entry at `path`, as the operating system gave it, is not UTF-8.
  static ScanError not_utf8(std::string path);

  Kind kind;
  /// The root (Walk), the file's full path (Read), or the entry's path as the operating system gave
  /// it, not necessarily UTF-8 (NotUtf8).
  std::string path;

  /// "walking {}", "reading {}", or "{} is not valid utf-8, which a manifest path has to be" (with
  /// bytes that are not UTF-8 shown as U+FFFD).
  std::string message() const;
  /// The walker's error (Walk), the operating-system error (Read), none (NotUtf8).
  const platform::Cause* cause() const;
  std::string debug_string() const;

 private:
  ScanError(Kind kind, std::string path) : kind(kind), path(std::move(path)) {}

  /// The walker's error (Walk).
  std::optional<platform::Cause> walk_;
  std::optional<platform::IoError> io_;
};

/// The root of a tree, opened once: every operation on the tree works beneath its descriptor, and
/// its path only names it in messages. Renaming a component of the path, or putting a link in its
/// place, after the root was opened never moves where the operations read or write.
class Root {
 public:
  /// Opens the directory at `path`, following links, as configuration is read.
  static std::expected<Root, std::error_code> open(std::string path);

  /// Opens the directory that stands at `path` now, following no link on the way (the path must be
  /// absolute): a root moved away and made again is the new directory, while a root that is gone
  /// (ENOENT), whose path now runs through a link (ELOOP) or names something that is not a
  /// directory (ENOTDIR) is not opened at all. One system call, for each request to work on the
  /// directory its path names when it starts.
  static std::expected<Root, std::error_code> open_unfollowed(std::string path);

  /// The directory's descriptor, a handle (O_PATH) to resolve paths beneath, not to list.
  int fd() const { return fd_.get(); }
  /// The path the root was opened by, for messages.
  const std::string& path() const { return path_; }

 private:
  Root(platform::fs::Fd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}

  platform::fs::Fd fd_;
  std::string path_;
};

/// Scans the tree beneath `root`: every kept regular file with its path relative to the root
/// (components joined by '/'), the digest of its content and whether any execute bit is set, sorted
/// by path byte by byte. The first walker error, unreadable file or non-UTF-8 path ends the scan.
/// Files are hashed by the calling thread and by threads of `pool` that are free to help.
std::expected<std::vector<FileEntry>, ScanError> scan(
    const Root& root, platform::async::BlockingPool& pool = platform::async::blocking_pool());

/// The same, opening the root at the path `root` first (for tools that scan a directory once).
std::expected<std::vector<FileEntry>, ScanError> scan(
    const std::string& root,
    platform::async::BlockingPool& pool = platform::async::blocking_pool());

/// The names left out at any depth below the root.
inline constexpr const char* kSkippedNames[] = {"target", ".git"};

}  // namespace trov_sync::scan
