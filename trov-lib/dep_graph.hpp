// File: trov-lib/dep_graph.hpp
// The dependency graph of a workspace and the fetch that fills the dependency cache from it and
// rewrites `trov.lock`. Git dependencies get a commit (from the lock, their `commit`, or the head
// of their branch), are fetched once into a cache directory named after that commit, and are
// reused from there on.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "trov-core/error.hpp"
#include "trov-lib/dep_cache.hpp"
#include "trov-lib/git_transport.hpp"
#include "trov-lib/lock.hpp"

namespace trov_lib {

/// One node: the workspace root (index 0, no name) or one dependency.
struct DepGraphNode {
  /// The dependency's directory: its cache directory, a path dependency's directory, or the root.
  std::string path;
  std::optional<std::string> name;
  /// What `trov.lock` records; present exactly on git dependencies.
  std::optional<LockedDependency> locked;
  /// True when nothing was downloaded for the node.
  bool cached = true;
};

/// Nodes in the order they were added, and edges from a declaring node to its dependency.
struct DependencyGraph {
  std::vector<DepGraphNode> nodes;
  std::vector<std::pair<std::size_t, std::size_t>> edges;

  bool has_edge(std::size_t from, std::size_t to) const;
};

/// One line of a fetch report: the commit of a git dependency or "local" for a path dependency.
struct DependencyUpdateInfo {
  std::string name;
  std::string commit;
  bool cached = true;

  bool operator==(const DependencyUpdateInfo&) const = default;
};

/// Walks the dependencies of the workspace at `root` depth first (its `test-dependencies` too with
/// `include_test_deps`), settling a commit for each git dependency (a matching lock entry's with
/// `prefer_lock`) and fetching what the cache lacks. Blocks; the git operations run on the blocking
/// pool under `limits`. The first error ends the walk.
std::expected<DependencyGraph, trov_core::TrovError> build_dependency_graph_blocking(
    const std::filesystem::path& root, const std::optional<Credentials>& credentials,
    bool include_test_deps, bool prefer_lock, const GitLimits& limits = {});

/// Builds the graph (test dependencies included) and rewrites `trov.lock` from it. The workspace's
/// own `trov.toml` is read first: when it cannot be, that error is returned and the lock is left
/// alone.
std::expected<std::vector<DependencyUpdateInfo>, trov_core::TrovError> fetch_blocking(
    const std::filesystem::path& root, const std::optional<Credentials>& credentials,
    bool prefer_lock, const GitLimits& limits = {});

/// `fetch_blocking` with the credentials `get_access_credentials_for_workspace(root, true)` finds,
/// looked up (in the `trov.toml` the fetch reads anyway) only when a git operation needs them: a
/// run that finds every dependency in the cache reads no `.netrc`.
std::expected<std::vector<DependencyUpdateInfo>, trov_core::TrovError>
fetch_blocking_with_workspace_credentials(const std::filesystem::path& root, bool prefer_lock,
                                          const GitLimits& limits = {});

/// Prints one warning on standard error when `root`/vhdl_ls.toml exists: nothing reads it.
void warn_stale_vhdl_ls_toml(const std::filesystem::path& root);

/// `build_dependency_graph_blocking` as a coroutine: the file work goes to the blocking pool, and
/// git operations are waited for without holding a thread, so a caller that goes away (or a
/// runtime that stops) is never held up by a server that does not answer.
boost::asio::awaitable<std::expected<DependencyGraph, trov_core::TrovError>> build_dependency_graph(
    std::filesystem::path root, std::optional<Credentials> credentials, bool include_test_deps,
    bool prefer_lock, GitLimits limits = {});

/// `fetch_blocking` as a coroutine, waiting as `build_dependency_graph` does.
boost::asio::awaitable<std::expected<std::vector<DependencyUpdateInfo>, trov_core::TrovError>>
fetch(std::filesystem::path root, std::optional<Credentials> credentials, bool prefer_lock,
      GitLimits limits = {});

/// `fetch` preferring the commits of matching lock entries: the way into fetching the agent uses.
boost::asio::awaitable<std::expected<std::vector<DependencyUpdateInfo>, trov_core::TrovError>>
install_locked_dependencies(std::filesystem::path root, std::optional<Credentials> credentials,
                            GitLimits limits = {});

}  // namespace trov_lib
