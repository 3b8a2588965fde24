// File: trov-lib/dep_cache.hpp
// The dependency cache: where it lives, which directory each dependency of a workspace has (for
// one workspace and transitively), and the lock checks that tell a caller whether a fetch is due.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "trov-core/error.hpp"
#include "trov-lib/lock.hpp"
#include "trov-lib/workspace.hpp"

namespace trov_lib {

/// The git hosting service's web host: the `.netrc` machine whose credentials the sessions offer to
/// dependency fetches, and the host whose repository URLs are used with ".git" appended.
inline constexpr std::string_view git_web_host = "github.com";

/// A login and password for private git dependencies, and the netrc machine that gave them: they
/// are offered only to https URLs of that host.
struct Credentials {
  std::string login;
  std::string password;
  std::string machine;

  bool operator==(const Credentials&) const = default;
};

/// Dependency name to the dependency's directory.
using CachePathMap = std::unordered_map<std::string, std::filesystem::path>;

/// Whether `name` may name a dependency: ASCII letters, digits, '-' and '_', beginning with a
/// letter. Its library name ('-' made '_') is then a VHDL identifier, and its cache directory one
/// plain path component.
bool valid_dependency_name(std::string_view name);

/// Whether `url` names a remote repository: "https://", "http://", "ssh://", "git://" or the
/// scp-like `[user@]host:path` form. A local path, "file://" and git's transport helpers ("ext::")
/// do not.
bool remote_repo_url(std::string_view url);

/// A commit id as the cache and the lock hold it: ASCII letters in lower case.
std::string normalize_commit(std::string_view commit);

/// Checks the dependencies of one `trov.toml` (the file at `toml`; its `test-dependencies` too
/// with `with_test`) before anything is fetched, listed or made from them: every name valid and,
/// when the file came with a fetched dependency (`fetched`), every path dependency and `src` entry
/// inside that dependency (relative, never climbing) and every `repo` remote. Config errors that
/// name the dependency and `toml`.
std::expected<void, trov_core::TrovError> check_declared_dependencies(
    const WorkspaceConfig& config, const std::filesystem::path& toml, bool with_test, bool fetched);

/// The file in a git dependency's cache directory that records the selection (`src`, `exclude`,
/// `recursive`, `submodules`) the directory was filled with. It is written last, so a directory
/// that holds it is complete.
inline constexpr std::string_view selection_marker_name = ".trov-selection";

/// The text of the selection marker for a selection.
std::string selection_marker(const std::vector<std::string>& src,
                             const std::vector<std::string>& exclude, bool recursive,
                             bool submodules);

/// Whether the cache directory `dir` holds exactly the selection `marker` (its marker file says
/// so).
bool cache_holds_selection(const std::filesystem::path& dir, std::string_view marker);

/// The dependency cache directory: `TROV_DEPS_DIR` when set and not empty, else
/// `$HOME/.trov/deps`; created with its parents on every call. Errors: FileSystem "Could not
/// determine home directory", "Failed to create dependencies directory: <os error>".
std::expected<std::filesystem::path, trov_core::TrovError> deps_directory();

/// A lock entry's directory: an absolute `path` unchanged, else the cache directory joined with it.
std::expected<std::filesystem::path, trov_core::TrovError> resolve_dep_path(
    const std::filesystem::path& path);

/// A path dependency's directory: `path` (absolute, or joined to `declaring_dir`), canonicalized
/// when that succeeds, else the plain join. Never fails.
std::filesystem::path resolve_local_dep_path(const std::filesystem::path& declaring_dir,
                                             std::string_view path);

/// Whether `entry` still satisfies the git dependency `dep`: the same `repo`, and the same
/// `commit` when one is named, else a `branch` the entry does not contradict. A path dependency,
/// or one naming neither commit nor branch, never matches.
bool lock_entry_matches(const Dependency& dep, const LockedDependency& entry);

/// The directories of the workspace's own dependencies: its path dependencies (and test ones when
/// `include_test`), then every `trov.lock` entry not already named. Errors: those of reading an
/// existing `trov.lock` and of `resolve_dep_path`.
std::expected<CachePathMap, trov_core::TrovError> dep_cache_paths_with_test(
    const std::filesystem::path& root, bool include_test);

/// The directories of every dependency reachable from the workspace through the `trov.toml` of
/// each dependency (test dependencies only at the root, and only with `include_test`); the first
/// directory found for a name wins. A dependency's own `trov.toml` and `trov.lock` add only the
/// dependencies it declares, never its test dependencies, and a fetched dependency's files never
/// map a name outside the cache; invalid names are left out. Never fails: a workspace whose map
/// fails contributes nothing.
std::expected<CachePathMap, trov_core::TrovError> transitive_dep_cache_paths_with_test(
    const std::filesystem::path& root, bool include_test);

/// `transitive_dep_cache_paths_with_test` without test dependencies.
std::expected<CachePathMap, trov_core::TrovError> transitive_dep_cache_paths(
    const std::filesystem::path& root);

/// True when nothing needs fetching: every git dependency (test ones included) has a matching lock
/// entry with the selection it declares, and every git dependency's cache directory reachable
/// holds that selection. Path dependencies are not looked into: a fetch cannot fill them. An
/// unreadable `trov.toml` answers true; a workspace whose dependencies are refused answers false
/// (the fetch then reports why).
bool dependencies_present(const std::filesystem::path& root);

/// Whether some git dependency (test ones with `include_test`) lacks a matching lock entry. An
/// unreadable `trov.lock` answers true; an unreadable `trov.toml` is the error.
std::expected<bool, trov_core::TrovError> workspace_has_unlocked_git_deps(
    const std::filesystem::path& root, bool include_test);

/// The host of a repository URL: that of an "https://" URL (Config "Invalid repository URL
/// '<url>': <parser error>" when it does not parse), or the text between "git@" and the next ':'
/// (Config "Invalid SSH repository URL format: <url>" without one); any other form is Config
/// "Unsupported repository URL format: <url>". URLs in messages lose their user information.
std::expected<std::string, trov_core::TrovError> extract_hostname_from_repo_url(
    std::string_view url);

/// The first entry of `$HOME/.netrc` for `host` (compared exactly) that has a password; none when
/// there is no file or no such entry. Errors: FileSystem "Could not determine home directory",
/// "Failed to read .netrc file: <os error>", "Failed to parse .netrc file: <parser error>" (the
/// parser's error names a line, never a word of the file).
std::expected<std::optional<Credentials>, trov_core::TrovError> get_access_credentials_from_netrc(
    std::string_view host);

/// The `.netrc` credentials for the host of `url`; every failure gives none.
std::optional<Credentials> get_access_credentials_for_repo(std::string_view url);

/// The credentials of the first git dependency `config` declares (test ones with `include_test`)
/// whose host has a `.netrc` entry; none on any failure.
std::optional<Credentials> get_access_credentials_for_config(const WorkspaceConfig& config,
                                                             bool include_test);

/// `get_access_credentials_for_config` of the workspace's `trov.toml`; none when it cannot be read.
std::optional<Credentials> get_access_credentials_for_workspace(const std::filesystem::path& root,
                                                                bool include_test);

}  // namespace trov_lib
