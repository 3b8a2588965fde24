// File: tree-sync/scan.hpp
// The tree scan: the source tree on disk described in the terms of a manifest, one `FileEntry` per
// regular file that the rules keep. Entries named `target` or `.git` at any depth below the root,
// symbolic links, anything that is not a regular file, and files matched by the tree's own
// `.gitignore` and `.ignore` files are left out; a file the scan leaves out is never counted as
// held, never compared and never deleted by the reconciliation.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <system_error>
#include <vector>

#include "api-types/records.hpp"
#include "platform/async/pool.hpp"
#include "platform/fs/walk.hpp"

namespace trov_sync::scan {

using trov_api_types_versions::v1::FileEntry;

/// The error of a scan.
struct ScanError {
  enum class Kind : std::uint8_t { Walk, Read, NotUtf8 };

  Kind kind;
  /// The root (Walk), the file's full path (Read), or the entry's path as the operating system gave
  /// it, not necessarily UTF-8 (NotUtf8).
  std::string path{};
  /// The walker's error (Walk).
  platform::fs::WalkError walk{};
  /// The operating-system error (Read).
  std::error_code cause{};

  /// "walking {}", "reading {}", or "{} is not valid utf-8, which a manifest path has to be" (with
  /// bytes that are not UTF-8 shown as U+FFFD).
  std::string message() const;
  /// The message followed by its cause chain, joined by ": ".
  std::string report() const;
  std::string debug_string() const;
};

/// Scans the tree under `root`: every kept regular file with its path relative to the root
/// (components joined by '/'), the digest of its content and whether any execute bit is set, sorted
/// by path byte by byte. The first walker error, unreadable file or non-UTF-8 path ends the scan.
/// Files are hashed by the calling thread and by threads of `pool` that are free to help.
std::expected<std::vector<FileEntry>, ScanError> scan(
    const std::string& root,
    platform::async::BlockingPool& pool = platform::async::blocking_pool());

/// The names left out at any depth below the root.
inline constexpr const char* kSkippedNames[] = {"target", ".git"};

}  // namespace trov_sync::scan
