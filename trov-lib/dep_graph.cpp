// File: trov-lib/dep_graph.cpp
#include "trov-lib/dep_graph.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <tuple>
#include <unordered_map>

#include "platform/base/error.hpp"
#include "platform/fs/beneath.hpp"
#include "platform/text/unicode.hpp"
#include "trov-lib/internal/files.hpp"
#include "trov-lib/module_copy.hpp"
#include "trov-lib/workspace.hpp"

namespace trov_lib {

namespace {

using trov_core::TrovError;

bool one_component(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

bool hex_commit(std::string_view commit) {
  if (commit.size() != 40 && commit.size() != 64) return false;
  return std::all_of(commit.begin(), commit.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Copies what the dependency selects from the checkout `from` into `into`.
std::expected<void, TrovError> copy_selection(const Dependency& dep,
                                              const std::filesystem::path& from,
                                              const std::filesystem::path& into) {
  if (dep.src.empty()) return copy_module_tree(from, into, dep.exclude);
  for (const auto& entry : dep.src)
    if (auto ok = copy_vhdl_files_glob(from, entry, into, dep.recursive, dep.exclude); !ok)
      return ok;
  return {};
}

class GraphBuilder {
 public:
  GraphBuilder(const std::optional<Credentials>& credentials, bool include_test_deps,
               bool prefer_lock, const GitLimits& limits)
      : credentials_(credentials),
        include_test_deps_(include_test_deps),
        prefer_lock_(prefer_lock),
        limits_(limits) {}

  std::expected<DependencyGraph, TrovError> build(const std::filesystem::path& root) {
    if (auto lock = load_lock_file(root)) lock_ = std::move(lock->dependencies);
    auto cache = deps_directory();
    if (!cache) return std::unexpected(std::move(cache).error());
    cache_ = std::move(*cache);
    std::error_code ec;
    std::filesystem::path start = std::filesystem::canonical(root, ec);
    if (ec) start = root;

    graph_.nodes.push_back({start.string(), std::nullopt, std::nullopt, true});
    std::vector<std::tuple<std::size_t, std::filesystem::path, bool>> stack{{0, start, true}};
    while (!stack.empty()) {
      auto [parent, dir, with_test] = std::move(stack.back());
      stack.pop_back();
      auto config = load_workspace_config(dir);
      if (!config) continue;
      std::vector<std::pair<const std::string*, const Dependency*>> deps;
      for (const auto& [name, dep] : config->dependencies) deps.emplace_back(&name, &dep);
      if (with_test && include_test_deps_)
        for (const auto& [name, dep] : config->test_dependencies) deps.emplace_back(&name, &dep);
      for (const auto& [name, dep] : deps) {
        auto pushed = handle(parent, dir, *name, *dep);
        if (!pushed) return std::unexpected(std::move(pushed).error());
        if (*pushed) stack.emplace_back(graph_.nodes.size() - 1, graph_.nodes.back().path, false);
      }
    }
    return std::move(graph_);
  }

 private:
  // Adds the node of one declared dependency; answers whether its own trov.toml is to be walked.
  std::expected<bool, TrovError> handle(std::size_t parent, const std::filesystem::path& dir,
                                        const std::string& name, const Dependency& dep) {
    // The first declaration met wins; a later one only gains an edge.
    if (auto it = names_.find(name); it != names_.end()) {
      if (!graph_.has_edge(parent, it->second)) graph_.edges.emplace_back(parent, it->second);
      return false;
    }
    DepGraphNode node;
    node.name = name;
    if (const auto* path = std::get_if<PathSource>(&dep.source.value)) {
      const std::filesystem::path resolved = resolve_local_dep_path(dir, path->path);
      if (!platform::text::is_valid_utf8(resolved.native()))
        return std::unexpected(TrovError::FileSystem{fmt::format(
            "path dependency is not UTF-8: {}", platform::text::to_utf8_lossy(resolved.native()))});
      node.path = resolved.native();
    } else {
      auto git = settle_git(name, dep, std::get<GitSource>(dep.source.value));
      if (!git) return std::unexpected(std::move(git).error());
      node = std::move(*git);
    }
    const bool has_toml = internal::metadata_exists(std::filesystem::path(node.path) / "trov.toml");
    graph_.nodes.push_back(std::move(node));
    const std::size_t index = graph_.nodes.size() - 1;
    names_.emplace(name, index);
    graph_.edges.emplace_back(parent, index);
    return has_toml;
  }

  std::expected<std::string, TrovError> settle_commit(const std::string& name,
                                                      const Dependency& dep, const GitSource& git) {
    if (prefer_lock_) {
      auto it = lock_.find(name);
      if (it != lock_.end() && lock_entry_matches(dep, it->second)) return it->second.commit;
    }
    if (!git.branch && !git.commit)
      return std::unexpected(
          TrovError::Config{"Must specify either branch or commit for dependency"});
    if (git.branch && git.commit)
      return std::unexpected(
          TrovError::Config{"Cannot specify both branch and commit for dependency"});
    if (git.commit) return *git.commit;
    return branch_head_commit_blocking(git.repo, *git.branch, credentials_, limits_);
  }

  std::expected<DepGraphNode, TrovError> settle_git(const std::string& name, const Dependency& dep,
                                                    const GitSource& git) {
    // The name and the commit become a directory name in the cache: neither may reach elsewhere.
    if (!one_component(name))
      return std::unexpected(TrovError::Config{fmt::format(
          "Invalid dependency name '{}': a dependency name must be one path component", name)});
    auto commit = settle_commit(name, dep, git);
    if (commit && !hex_commit(*commit))
      commit = std::unexpected(TrovError::Config{fmt::format(
          "Invalid commit '{}': expected 40 or 64 lower-case hexadecimal digits", *commit)});
    if (!commit)
      return std::unexpected(TrovError::Dependency{fmt::format(
          "Failed to resolve commit for dependency '{}': {}", name, commit.error().message())});

    const std::string leaf = fmt::format("{}-{}", name, *commit);
    const std::filesystem::path dir = cache_ / leaf;
    const bool reused = internal::directory_has_entries(dir);
    if (!reused) {
      if (auto ok = download(dep, git, *commit, leaf); !ok)
        return std::unexpected(TrovError::Dependency{
            fmt::format("Failed to download dependency '{}': {}", name, ok.error().message())});
    }
    if (!platform::text::is_valid_utf8(dir.native()))
      return std::unexpected(TrovError::FileSystem{fmt::format(
          "dependency cache path is not UTF-8: {}", platform::text::to_utf8_lossy(dir.native()))});
    LockedDependency locked;
    locked.repo = git.repo;
    locked.branch = git.branch;
    locked.commit = *commit;
    locked.src = dep.src;
    locked.path = leaf;
    locked.recursive = dep.recursive;
    locked.sim_only = dep.sim_only;
    locked.submodules = git.submodules;
    locked.exclude = dep.exclude;
    return DepGraphNode{dir.native(), name, std::move(locked), reused};
  }

  // Fetches the commit into a temporary checkout, copies the selection into a hidden sibling of
  // the cache directory and renames it into place, so that the cache directory, once it exists,
  // is complete: a fetch killed part-way leaves only a hidden partial directory behind.
  std::expected<void, TrovError> download(const Dependency& dep, const GitSource& git,
                                          const std::string& commit, const std::string& leaf) {
    auto cache_fd = platform::fs::open_directory(cache_.string());
    if (!cache_fd)
      return std::unexpected(
          TrovError::FileSystem{fmt::format("Failed to create destination directory: {}",
                                            platform::system_error_text(cache_fd.error()))});
    // Whatever stands at the name (an empty directory, a file, a link) goes; links are removed as
    // links, never followed.
    if (platform::fs::node_type_at(cache_fd->get(), leaf) != platform::fs::NodeType::Absent)
      (void)platform::fs::remove_tree_at(cache_fd->get(), leaf);

    auto tmp = SharedTempDir::create();
    if (!tmp) return std::unexpected(std::move(tmp).error());
    const std::filesystem::path checkout = (*tmp)->path();
    if (auto ok = download_dependency_blocking(git.repo, commit, *tmp, checkout, credentials_,
                                               git.submodules, limits_);
        !ok)
      return ok;

    const std::string partial =
        fmt::format(".{}.partial-{}", leaf, platform::fs::temporary_name().substr(1));
    if (::mkdirat(cache_fd->get(), partial.c_str(), 0777) != 0)
      return std::unexpected(TrovError::FileSystem{
          fmt::format("Failed to create destination directory: {}",
                      platform::system_error_text(platform::fs::last_error()))});
    auto copied = copy_selection(dep, checkout, cache_ / partial);
    if (!copied) {
      (void)platform::fs::remove_tree_at(cache_fd->get(), partial);
      return copied;
    }
    if (::renameat(cache_fd->get(), partial.c_str(), cache_fd->get(), leaf.c_str()) != 0) {
      // Another fetch placed the same commit meanwhile: its copy is as good as ours.
      (void)platform::fs::remove_tree_at(cache_fd->get(), partial);
      if (!internal::directory_has_entries(cache_ / leaf))
        return std::unexpected(TrovError::FileSystem{
            fmt::format("Failed to create destination directory: {}",
                        platform::system_error_text(platform::fs::last_error()))});
    }
    return {};
  }

  const std::optional<Credentials>& credentials_;
  bool include_test_deps_;
  bool prefer_lock_;
  const GitLimits& limits_;
  std::map<std::string, LockedDependency> lock_;
  std::filesystem::path cache_;
  DependencyGraph graph_;
  std::unordered_map<std::string, std::size_t> names_;
};

}  // namespace

bool DependencyGraph::has_edge(std::size_t from, std::size_t to) const {
  return std::find(edges.begin(), edges.end(), std::pair{from, to}) != edges.end();
}

std::expected<DependencyGraph, TrovError> build_dependency_graph_blocking(
    const std::filesystem::path& root, const std::optional<Credentials>& credentials,
    bool include_test_deps, bool prefer_lock, const GitLimits& limits) {
  return GraphBuilder(credentials, include_test_deps, prefer_lock, limits).build(root);
}

std::expected<std::vector<DependencyUpdateInfo>, TrovError> fetch_blocking(
    const std::filesystem::path& root, const std::optional<Credentials>& credentials,
    bool prefer_lock, const GitLimits& limits) {
  // A workspace whose own trov.toml cannot be read would yield the root alone, and a lock written
  // from that would drop every entry of the existing one.
  if (auto config = load_workspace_config(root); !config)
    return std::unexpected(std::move(config).error());
  auto graph = build_dependency_graph_blocking(root, credentials, true, prefer_lock, limits);
  if (!graph) return std::unexpected(std::move(graph).error());
  std::vector<DependencyUpdateInfo> report;
  LockFile lock;
  for (const auto& node : graph->nodes) {
    if (!node.name) continue;
    if (!node.locked) {
      report.push_back({*node.name, "local", true});
      continue;
    }
    report.push_back({*node.name, node.locked->commit, node.cached});
    lock.dependencies.emplace(*node.name, *node.locked);
  }
  // A lock whose bytes would not change is left as it is: nothing is written on a warm run.
  auto text = render_lock_file(lock);
  auto old = internal::read_file(root / "trov.lock");
  if (!text || !old || *old != *text) {
    if (auto ok = write_lock_file(root, lock); !ok) return std::unexpected(std::move(ok).error());
  }
  warn_stale_vhdl_ls_toml(root);
  return report;
}

void warn_stale_vhdl_ls_toml(const std::filesystem::path& root) {
  const std::filesystem::path file = root / "vhdl_ls.toml";
  if (!internal::metadata_exists(file)) return;
  std::fputs(fmt::format("warning: {} is no longer consumed by trov; the LSP and sim paths render "
                         "config in memory. Remove the file or ignore it \u2014 any user-added "
                         "libraries there won't be picked up.\n",
                         file.string())
                 .c_str(),
             stderr);
}

}  // namespace trov_lib
