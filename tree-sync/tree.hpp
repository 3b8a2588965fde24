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
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "api-types/records.hpp"
#include "platform/base/error.hpp"
#include "tree-sync/scan.hpp"
#include "tree-sync/store.hpp"

namespace trov_sync::tree {

using trov_api_types_versions::v1::CleanResult;
using trov_api_types_versions::v1::CommitResult;
using trov_api_types_versions::v1::Digest;
using trov_api_types_versions::v1::TreeManifest;

/// The error of plan, commit, clear and build-output removal. A refused manifest (UnsafePath,
/// MissingContent) has no cause; a failed scan is caused by the scan's error; a store error
/// (Store) is that error, unwrapped; a failure of the disk (CreateDir, Write, Remove) is a
/// `platform::IoError`.
class ApplyError {
 public:
  enum class Kind : std::uint8_t {
    UnsafePath,
    Scan,
    MissingContent,
    Store,
    CreateDir,
    Write,
    Remove
  };

  /// A manifest names `path`, which no manifest may name.
  static ApplyError unsafe_path(std::string path);
  /// Nothing holds the content `digest` that the manifest wants at `path`.
  static ApplyError missing_content(std::string path, Digest digest);
  /// The scan of the tree at `root` failed.
  static ApplyError scan_failed(std::string root, scan::ScanError error);
  /// The content store failed.
  static ApplyError store_failed(store::StoreError error);
  /// The disk failed while creating (CreateDir), writing (Write) or removing (Remove) `path`.
  static ApplyError io(Kind kind, std::string path, std::error_code error);

  Kind kind;
  /// The manifest path (UnsafePath, MissingContent), the root (Scan) or the file or directory's
  /// full path (CreateDir, Write, Remove); empty for Store.
  std::string path;
  /// The entry's digest (MissingContent).
  Digest digest;

  /// The store's error (Store), to answer exactly as that error would.
  const store::StoreError* store() const { return store_ ? &*store_ : nullptr; }

  /// "'{}' is not a path a manifest may name", "scanning the tree at {}", "no content for {},
  /// wanted at {}" (digest, then path), the store error's own text, "creating {}", "writing {}",
  /// "removing {}".
  std::string message() const;
  /// The scan's error (Scan), the store error's own cause (Store), the operating-system error
  /// (CreateDir, Write, Remove), none (UnsafePath, MissingContent).
  const platform::Cause* cause() const;
  /// The operating-system error behind a failure of the disk (CreateDir, Write, Remove, and a
  /// store's); empty otherwise.
  std::error_code code() const;
  std::string debug_string() const;

 private:
  ApplyError(Kind kind, std::string path) : kind(kind), path(std::move(path)) {}

  std::optional<platform::Cause> scan_;
  std::optional<store::StoreError> store_;
  std::optional<platform::IoError> io_;
};

/// A digest mapped to the full path of a file in the tree holding that content (of several such
/// files, the one whose path sorts last).
using HeldContent = std::map<Digest, std::string>;

/// Whether a manifest may name `path`: not empty, not starting with '/', no backslash, no ':' as
/// its second character, no NUL byte, and no empty, "." or ".." component.
bool is_safe_path(std::string_view path);

/// The root every operation works beneath: opened once, never resolved again by its path.
using scan::Root;

/// The digests of `manifest` that neither the tree (as scanned) nor the store holds, sorted and
/// without repeats. Paths are not examined here.
std::expected<std::vector<Digest>, ApplyError> missing(const Root& root, const store::Store& store,
                                                       const TreeManifest& manifest);

/// Told the full path of each entry that a commit removed to make room although the scan did not
/// keep it (a file the tree's ignore rules match, a link, anything below `target` or `.git`).
using MadeRoom = std::function<void(const std::string& path)>;

/// Makes the tree equal to `manifest`: every path checked before anything changes; files written
/// from the store or from content the tree held when the commit began; files the manifest does not
/// name deleted after all writes; empty directories pruned when something was deleted. Whatever
/// stands where the manifest needs a directory and is not one (a file, a link, a pipe, a socket) is
/// removed itself, never followed, and the directory made in its place, unless the manifest names
/// that path as a file too. A directory standing where the manifest needs a file is removed with
/// everything below it, unless the manifest names a path below it too; content the manifest wants
/// from files below it is kept in the store first. Every entry removed to make room that is not a
/// directory counts as deleted; those the scan did not keep are also handed to `made_room`.
/// Nothing else the scan leaves out is ever removed.
std::expected<CommitResult, ApplyError> apply(const Root& root, const store::Store& store,
                                              TreeManifest manifest,
                                              const MadeRoom& made_room = {});

/// Empties the store, then applies an empty manifest.
std::expected<CommitResult, ApplyError> clear(const Root& root, const store::Store& store);

/// Removes the build output, the directory `target` under the root, answering whether it existed
/// and the size of what it held. A link named `target` is removed as a link.
std::expected<CleanResult, ApplyError> clean(const Root& root);

/// The content the tree holds.
std::expected<HeldContent, ApplyError> held_content(const Root& root);

/// Removes the empty directories below the root, deepest first, never the root itself nor anything
/// named `target` or `.git` (or below them); links are not followed.
std::expected<void, ApplyError> prune_empty_dirs(const Root& root);

// The same operations on a root given by its path, opened for the one call (tools, benchmarks and
// tests that work on a directory once). A root that cannot be opened holds nothing: the plan asks
// for what the store lacks, held content is empty, a clean finds no build output and pruning does
// nothing, while a commit (after its path checks) and a clear (after emptying the store) fail with
// `Scan`.
std::expected<std::vector<Digest>, ApplyError> missing(const std::string& root,
                                                       const store::Store& store,
                                                       const TreeManifest& manifest);
std::expected<CommitResult, ApplyError> apply(const std::string& root, const store::Store& store,
                                              TreeManifest manifest,
                                              const MadeRoom& made_room = {});
std::expected<CommitResult, ApplyError> clear(const std::string& root, const store::Store& store);
std::expected<CleanResult, ApplyError> clean(const std::string& root);
std::expected<HeldContent, ApplyError> held_content(const std::string& root);
std::expected<void, ApplyError> prune_empty_dirs(const std::string& root);

/// Appends the directories below `dir` (children before their parent, not entering `target`, `.git`
/// or links, leaving out names that are not UTF-8) to `out`.
std::expected<void, ApplyError> collect_dirs(const std::string& dir, std::vector<std::string>& out);

/// The total size of everything below `dir`, links counted as links; 0 when it cannot be listed.
std::uint64_t size_of(const std::string& dir);

}  // namespace trov_sync::tree
