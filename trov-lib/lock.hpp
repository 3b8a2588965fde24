// File: trov-lib/lock.hpp
// The lock file `trov.lock`: every git dependency pinned to one commit and one directory of the
// dependency cache. Read with any valid TOML layout; written in one fixed layout.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/toml/error.hpp"
#include "trov-core/error.hpp"

namespace trov_lib {

/// One locked git dependency. The fields are written in this order.
struct LockedDependency {
  std::string repo;
  /// The followed branch; absent when the dependency is pinned by commit.
  std::optional<std::string> branch;
  std::string commit;
  std::vector<std::string> src;
  /// The checkout directory; a relative path lies under the dependency cache directory.
  std::filesystem::path path;
  bool recursive = false;
  bool sim_only = false;
  bool submodules = false;
  std::vector<std::string> exclude;

  bool operator==(const LockedDependency&) const = default;
};

/// The whole lock file: entries by dependency name, in ascending byte order of the name.
struct LockFile {
  std::map<std::string, LockedDependency> dependencies;

  bool operator==(const LockFile&) const = default;
};

/// Maps the text of a lock file onto the records.
std::expected<LockFile, platform::toml::ReadError> parse_lock_file(std::string text);

/// The text `write_lock_file` stores: one `[dependencies.NAME]` table per entry, a blank line
/// between tables, every field but an absent `branch` written; an empty map is `[dependencies]`.
/// Fails only for a `path` that is not valid UTF-8.
std::expected<std::string, platform::toml::WriteError> render_lock_file(const LockFile& lock);

/// Reads `root`/trov.lock. Errors: Config "No trov.lock file found in <root>", FileSystem
/// "Failed to read trov.lock: ...", Deserialization for TOML and mapping errors.
std::expected<LockFile, trov_core::TrovError> load_lock_file(const std::filesystem::path& root);

/// Replaces `root`/trov.lock with `lock` (through a temporary file in `root` and a rename).
/// Errors: Serialization when a path is not UTF-8 (the file is untouched), FileSystem
/// "Failed to write trov.lock file: ...". Creates no directories.
std::expected<void, trov_core::TrovError> write_lock_file(const std::filesystem::path& root,
                                                          const LockFile& lock);

}  // namespace trov_lib
