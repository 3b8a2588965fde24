// File: trov-lib/checkpoint.hpp
// Source fingerprints and freshness manifests: a 64-bit FNV-1a fingerprint over the names and
// contents of a list of files, and the `<file>.manifest` beside a checkpoint or project file
// that records the fingerprint it was built from. Also the listing of `corla` modules.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "trov-core/error.hpp"

namespace trov_lib {

/// The fingerprint of `paths` in the given order: each path (relative to `root` when it lies
/// under it, as UTF-8 with invalid bytes replaced) followed by 0x00 when the file cannot be read,
/// or 0x01 and the FNV-1a 64 hash of its content (least significant byte first). Never fails.
std::uint64_t fingerprint_paths(const std::filesystem::path& root,
                                const std::vector<std::filesystem::path>& paths);

/// The fingerprint of the on-disk Vivado project's inputs: the `corla` files under `root`/ip
/// and `root`/trov.toml. Errors are those of listing the `ip` directory.
std::expected<std::uint64_t, trov_core::TrovError> project_source_fingerprint(
    const std::filesystem::path& root);

/// The synthesis fingerprint of `variant`: its design files, the IP files, the synthesis
/// constraints, every `corla` file, the synthesis dependencies' files (a failure there counts
/// nothing), `trov.toml` and `trov.lock`, sorted without duplicates. Errors: those of the design,
/// IP, constraint and `corla` listings.
std::expected<std::uint64_t, trov_core::TrovError> synth_source_fingerprint(
    const std::filesystem::path& root, std::optional<std::string_view> variant);

/// The placement fingerprint: the placement constraints and the synthesis checkpoint's bytes.
std::expected<std::uint64_t, trov_core::TrovError> place_source_fingerprint(
    const std::filesystem::path& root, const std::filesystem::path& synth_checkpoint);

/// The routing fingerprint: the routing constraints and the placement checkpoint's bytes.
std::expected<std::uint64_t, trov_core::TrovError> route_source_fingerprint(
    const std::filesystem::path& root, const std::filesystem::path& place_checkpoint);

/// The checkpoint path with ".manifest" appended to its final component.
std::filesystem::path checkpoint_manifest_path(const std::filesystem::path& checkpoint);

/// The freshness of one checkpoint against a fingerprint.
struct CheckpointStatus {
  struct UpToDate {};
  struct NoCheckpoint {};
  struct NoManifest {};
  struct ManifestUnreadable {};
  struct SourcesChanged {
    std::uint64_t recorded;
    std::uint64_t current;
  };

  std::variant<UpToDate, NoCheckpoint, NoManifest, ManifestUnreadable, SourcesChanged> value;

  bool up_to_date() const { return std::holds_alternative<UpToDate>(value); }
  /// "up to date", "no checkpoint file", ..., "sources changed (checkpoint 0000000000000001, now
  /// ...)".
  std::string message() const;
};

/// Compares the manifest beside `checkpoint` with `expected`. Never fails: a missing or damaged
/// manifest is a status.
CheckpointStatus checkpoint_status(const std::filesystem::path& checkpoint, std::uint64_t expected);

/// Writes `fingerprint` in decimal and a newline to the manifest of `checkpoint` (replacing it
/// whole). Error: FileSystem "Failed to write checkpoint manifest <manifest>: <os error>".
std::expected<void, trov_core::TrovError> write_checkpoint_manifest_with_fingerprint(
    const std::filesystem::path& checkpoint, std::uint64_t fingerprint);

/// The synthesis checkpoint's freshness against the current synthesis fingerprint.
std::expected<CheckpointStatus, trov_core::TrovError> synth_checkpoint_status(
    const std::filesystem::path& root, const std::filesystem::path& checkpoint,
    std::optional<std::string_view> variant);

/// Whether the placement checkpoint is stale against the placement fingerprint.
std::expected<bool, trov_core::TrovError> place_needs_update(
    const std::filesystem::path& root, const std::filesystem::path& checkpoint,
    const std::filesystem::path& synth_checkpoint);

/// Whether the routing checkpoint is stale against the routing fingerprint.
std::expected<bool, trov_core::TrovError> route_needs_update(
    const std::filesystem::path& root, const std::filesystem::path& checkpoint,
    const std::filesystem::path& place_checkpoint);

/// Records the current synthesis fingerprint beside `checkpoint`; nothing is written when the
/// fingerprint fails.
std::expected<void, trov_core::TrovError> write_synth_checkpoint_manifest(
    const std::filesystem::path& root, const std::filesystem::path& checkpoint,
    std::optional<std::string_view> variant);

/// Records the current placement fingerprint beside `checkpoint`.
std::expected<void, trov_core::TrovError> write_place_checkpoint_manifest(
    const std::filesystem::path& root, const std::filesystem::path& checkpoint,
    const std::filesystem::path& synth_checkpoint);

/// Records the current routing fingerprint beside `checkpoint`.
std::expected<void, trov_core::TrovError> write_route_checkpoint_manifest(
    const std::filesystem::path& root, const std::filesystem::path& checkpoint,
    const std::filesystem::path& place_checkpoint);

/// Appends the `corla` files under `dir` depth first, skipping entries whose name begins with
/// "." or is "target". Errors: FileSystem "Failed to read workspace directory <dir>: <os error>"
/// or "Failed to read directory entry: <os error>".
std::expected<void, trov_core::TrovError> walk_workspace_corla(
    const std::filesystem::path& dir, std::vector<std::filesystem::path>& out);

/// Every `corla` file of the workspace, in path order.
std::expected<std::vector<std::filesystem::path>, trov_core::TrovError> list_workspace_corla_files(
    const std::filesystem::path& root);

/// The `corla` files under `root`/ip, in path order; none when there is no `ip`.
std::expected<std::vector<std::filesystem::path>, trov_core::TrovError> list_ip_corla_files(
    const std::filesystem::path& root);

}  // namespace trov_lib
