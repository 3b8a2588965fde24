// File: tree-sync/tree.hpp
// Tree reconciliation: what a manifest still lacks (plan), making the tree equal to a manifest
// (commit), emptying tree and store (clear) and removing the build output (clean).
//
// The tree is shared with builds that do not run as this process's user, so no step here follows a
// symbolic link inside the root: directories are opened beneath the root without following links,
// files are placed through a new file renamed over the old entry (replacing a link, never writing
// through it), and removal deletes links, never what they point to. Every byte a commit places is
// hashed while it is copied, so a file never ends up under a digest it does not have.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "api-types/records.hpp"
#include "tree-sync/scan.hpp"
#include "tree-sync/store.hpp"

namespace trov_sync::tree {

using trov_api_types_versions::v1::CleanResult;
using trov_api_types_versions::v1::CommitResult;
using trov_api_types_versions::v1::Digest;
using trov_api_types_versions::v1::TreeManifest;

/// The error of plan, commit, clear and build-output removal.
struct ApplyError {
  enum class Kind : std::uint8_t {
    UnsafePath,
    Scan,
    MissingContent,
    Store,
    CreateDir,
    Write,
    Remove
  };

  Kind kind;
  /// The manifest path (UnsafePath, MissingContent), the root (Scan) or the file or directory's
  /// full path (CreateDir, Write, Remove).
  std::string path{};
  /// The entry's digest (MissingContent).
  Digest digest{};
  /// The scan's error (Scan).
  std::optional<scan::ScanError> scan{};
  /// The store's error (Store).
  std::optional<store::StoreError> store{};
  /// The operating-system error (CreateDir, Write, Remove).
  std::error_code cause{};

  /// "'{}' is not a path a manifest may name", "scanning the tree at {}", "no content for {},
  /// wanted at {}" (digest, then path), the store error's own text, "creating {}", "writing {}",
  /// "removing {}".
  std::string message() const;
  /// The message followed by its cause chain, joined by ": " (a Store error chains like the store
  /// error it carries).
  std::string report() const;
  std::string debug_string() const;
};

/// A digest mapped to the full path of a file in the tree holding that content (of several such
/// files, the one whose path sorts last).
using HeldContent = std::map<Digest, std::string>;

/// Whether a manifest may name `path`: not empty, not starting with '/', no backslash, no ':' as
/// its second character, no NUL byte, and no empty, "." or ".." component.
bool is_safe_path(std::string_view path);

/// The digests of `manifest` that neither the tree (as scanned) nor the store holds, sorted and
/// without repeats. Paths are not examined here.
std::expected<std::vector<Digest>, ApplyError> missing(const std::string& root,
                                                       const store::Store& store,
                                                       const TreeManifest& manifest);

/// Makes the tree equal to `manifest`: every path checked before anything changes; files written
/// from the store or from content the tree held when the commit began; files the manifest does not
/// name deleted after all writes; empty directories pruned when something was deleted.
std::expected<CommitResult, ApplyError> apply(const std::string& root, const store::Store& store,
                                              TreeManifest manifest);

/// Empties the store, then applies an empty manifest.
std::expected<CommitResult, ApplyError> clear(const std::string& root, const store::Store& store);

/// Removes the build output, the directory `target` under the root, answering whether it existed
/// and the size of what it held. A link named `target` is removed as a link.
std::expected<CleanResult, ApplyError> clean(const std::string& root);

/// The content the tree holds (empty when the root is not a directory).
std::expected<HeldContent, ApplyError> held_content(const std::string& root);

/// Removes the empty directories below the root, deepest first, never the root itself nor anything
/// named `target` or `.git` (or below them); links are not followed.
std::expected<void, ApplyError> prune_empty_dirs(const std::string& root);

/// Appends the directories below `dir` (children before their parent, not entering `target`, `.git`
/// or links, leaving out names that are not UTF-8) to `out`.
std::expected<void, ApplyError> collect_dirs(const std::string& dir, std::vector<std::string>& out);

/// The total size of everything below `dir`, links counted as links; 0 when it cannot be listed.
std::uint64_t size_of(const std::string& dir);

}  // namespace trov_sync::tree
