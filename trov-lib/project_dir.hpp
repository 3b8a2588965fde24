// File: trov-lib/project_dir.hpp
// The on-disk Vivado project directory `target/trov-project`: its paths, when it is stale and
// must be wiped, its preparation before Vivado starts, and the manifest written once a project
// is configured. Also removes the leftovers of the older IP cache layout under `target/ip`.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "trov-core/error.hpp"

namespace trov_lib {

/// What a preparation did.
struct PreparedProjectDir {
  /// `target/trov-project` under the root; it exists after a successful preparation.
  std::filesystem::path dir;
  /// The directory removed because it was stale; absent when nothing was removed.
  std::optional<std::filesystem::path> wiped;
  /// How many of the four legacy IP cache entries were removed.
  std::size_t legacy_ip_cache_removed = 0;
};

/// `root`/target/trov-project (touches nothing).
std::filesystem::path trov_project_dir(const std::filesystem::path& root);

/// `dir`/NAME/NAME.xpr (touches nothing). `name` must satisfy `check_project_name`.
std::filesystem::path trov_project_xpr(const std::filesystem::path& dir, std::string_view name);

/// A project name is used as one path component: the empty name, ".", ".." and names with a
/// "/" or a NUL are refused with a Config error.
std::expected<void, trov_core::TrovError> check_project_name(std::string_view name);

/// True unless the project file of `name` is up to date with the project fingerprint.
std::expected<bool, trov_core::TrovError> project_needs_wipe(const std::filesystem::path& root,
                                                             const std::filesystem::path& dir,
                                                             std::string_view name);

/// Removes `bd`, `xci`, `.ip-cache` and `.ip-cache.manifest` of `root`/target/ip and answers how
/// many went. Symbolic links are removed, never followed; failures are skipped.
std::size_t cleanup_legacy_ip_cache(const std::filesystem::path& root);

/// Cleans the legacy IP cache, wipes the whole project directory when the project `name` is
/// stale, and creates the directory. Errors: Config for a bad name, the fingerprint's error, Io
/// when the directory cannot be removed or created.
std::expected<PreparedProjectDir, trov_core::TrovError> prepare_trov_project_dir(
    const std::filesystem::path& root, std::string_view name);

/// Records the current project fingerprint beside the project file of `name`.
std::expected<void, trov_core::TrovError> write_project_manifest(const std::filesystem::path& root,
                                                                 const std::filesystem::path& dir,
                                                                 std::string_view name);

}  // namespace trov_lib
