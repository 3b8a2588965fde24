// File: trov-lib/dep_graph.cpp
#include "trov-lib/dep_graph.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <span>
#include <tuple>
#include <unordered_map>

#include "platform/async/blocking.hpp"
#include "platform/async/run_here.hpp"
#include "platform/base/error.hpp"
#include "platform/fs/beneath.hpp"
#include "platform/text/unicode.hpp"
#include "trov-lib/internal/files.hpp"
#include "trov-lib/internal/owned_dir.hpp"
#include "trov-lib/module_copy.hpp"
#include "trov-lib/workspace.hpp"

namespace trov_lib {

namespace {

namespace asio = boost::asio;
using trov_core::TrovError;

bool hex_commit(std::string_view commit) {
  if (commit.size() != 40 && commit.size() != 64) return false;
  return std::all_of(commit.begin(), commit.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Copies what the dependency selects from the checkout `from` into `into`. The dependency's own
// trov.toml comes too, whatever `src` selects, so that its dependencies are followed. The checkout
// is thrown away afterwards, so its files are linked where the file system allows.
std::expected<void, TrovError> copy_selection(const Dependency& dep,
                                              const std::filesystem::path& from,
                                              const std::filesystem::path& into) {
  if (dep.src.empty()) return copy_module_tree(from, into, dep.exclude, LinkFiles::Yes);
  for (const auto& entry : dep.src)
    if (auto ok =
            copy_vhdl_files_glob(from, entry, into, dep.recursive, dep.exclude, LinkFiles::Yes);
        !ok)
      return ok;
  return copy_top_file(from, "trov.toml", into, LinkFiles::Yes);
}

std::string selection_of(const Dependency& dep, const GitSource& git) {
  return selection_marker(dep.src, dep.exclude, dep.recursive, git.submodules);
}

// Names in the cache directory: a checkout's selection being copied (held by its fetch), and the
// same before it is locked.
bool partial_name(std::string_view name) {
  return name.starts_with('.') && name.find(".partial-") != std::string_view::npos;
}
bool staging_name(std::string_view name) {
  return name.starts_with('.') && name.find(".staging-") != std::string_view::npos;
}

// Writes the selection marker into the open directory `dir`.
std::expected<void, TrovError> write_marker(int dir, const std::string& selection) {
  auto fail = [](const std::error_code& ec) {
    return std::unexpected(TrovError::FileSystem{fmt::format(
        "Failed to write {}: {}", selection_marker_name, platform::system_error_text(ec))});
  };
  auto marker = platform::fs::NewFile::create(dir, 0644);
  if (!marker) return fail(marker.error());
  if (auto ok = platform::fs::write_all(marker->fd(), std::as_bytes(std::span(selection))); !ok)
    return fail(ok.error());
  if (auto ok =
          marker->place(std::string(selection_marker_name), platform::fs::NewFile::Replace::Yes);
      !ok)
    return fail(ok.error());
  return {};
}

// One directory whose trov.toml is still to be read, and the node that declared it. `confine` is
// the cache directory of the fetched dependency the directory belongs to, if any: what its
// trov.toml declares must stay inside it.
struct Pending {
  std::size_t parent;
  std::filesystem::path dir;
  bool with_test;
  std::optional<std::filesystem::path> confine;
};

// What a cache directory and its dependency's own trov.toml look like.
struct CacheState {
  bool reused = false;
  bool has_toml = false;
};

// The walk is a coroutine: it waits for git operations without holding a thread (their time limits
// race a timer), and hands its file work to `pool`, or does it inline when there is no pool (the
// blocking forms, which run it on a private loop of their own).
class GraphBuilder {
 public:
  GraphBuilder(const std::optional<Credentials>& credentials, bool include_test_deps,
               bool prefer_lock, const GitLimits& limits, platform::async::BlockingPool* pool)
      : credentials_(credentials),
        include_test_deps_(include_test_deps),
        prefer_lock_(prefer_lock),
        limits_(limits),
        pool_(pool) {}

  /// Makes an unreadable `trov.toml` of the workspace itself the walk's error.
  void require_root_config() { require_root_config_ = true; }

  /// Git operations take the credentials `get_access_credentials_for_workspace(root, true)` finds
  /// in place of those given, looked up in the workspace's `trov.toml` as the walk reads it.
  void use_workspace_credentials() { workspace_credentials_ = true; }

  /// The bytes of `trov.lock` when the walk started; none when it could not be read.
  const std::optional<std::string>& lock_text() const { return lock_text_; }

  asio::awaitable<std::expected<DependencyGraph, TrovError>> build(std::filesystem::path root) {
    auto prepare = [&] { return start(root); };
    auto started = co_await local(prepare);
    if (!started) co_return std::unexpected(std::move(started).error());
    const std::filesystem::path start_dir = std::move(*started);

    graph_.nodes.push_back({start_dir.string(), std::nullopt, std::nullopt, true});
    std::vector<Pending> stack{{0, start_dir, true, std::nullopt}};
    while (!stack.empty()) {
      Pending top = std::move(stack.back());
      stack.pop_back();
      const bool with_test = top.with_test && include_test_deps_;
      // Every declaration of the file is checked before any of them is fetched or made.
      const bool required = require_root_config_ && top.parent == 0 && graph_.nodes.size() == 1;
      auto read = [&]() -> std::expected<std::optional<WorkspaceConfig>, TrovError> {
        auto config = load_workspace_config(top.dir);
        if (!config && required) return std::unexpected(std::move(config).error());
        if (!config) return std::nullopt;
        if (auto ok = check_declared_dependencies(*config, top.dir / "trov.toml", with_test,
                                                  top.confine.has_value());
            !ok)
          return std::unexpected(std::move(ok).error());
        return std::move(*config);
      };
      auto config = co_await local(read);
      if (!config) co_return std::unexpected(std::move(config).error());
      if (!*config) continue;
      const WorkspaceConfig* declared = &**config;
      if (workspace_credentials_ && top.parent == 0 && graph_.nodes.size() == 1) {
        root_config_ = std::move(**config);
        declared = &*root_config_;
      }
      std::vector<std::pair<const std::string*, const Dependency*>> deps;
      for (const auto& [name, dep] : declared->dependencies) deps.emplace_back(&name, &dep);
      if (with_test)
        for (const auto& [name, dep] : declared->test_dependencies) deps.emplace_back(&name, &dep);
      for (const auto& entry : deps) {
        auto pushed = co_await handle(top, *entry.first, *entry.second);
        if (!pushed) co_return std::unexpected(std::move(pushed).error());
        if (!*pushed) continue;
        const DepGraphNode& node = graph_.nodes.back();
        // A git dependency's own files confine what it declares; a path dependency stays under
        // the confinement of whoever declared it.
        std::optional<std::filesystem::path> confine =
            node.locked ? std::optional<std::filesystem::path>(node.path) : top.confine;
        stack.push_back({graph_.nodes.size() - 1, node.path, false, std::move(confine)});
      }
    }
    co_return std::move(graph_);
  }

 private:
  // Runs `fn` (file work) on the pool, or inline without one.
  template <class Fn>
  asio::awaitable<std::invoke_result_t<Fn&>> local(Fn& fn) {
    if (pool_ == nullptr) co_return fn();
    auto by_reference = [&fn] { return fn(); };
    auto running = platform::async::run_blocking(*pool_, std::move(by_reference));
    auto out = co_await std::move(running);
    co_return out;
  }

  // The credentials of a git operation. The workspace's are looked up at the first operation, so
  // a run that finds everything in the cache reads no .netrc.
  asio::awaitable<const std::optional<Credentials>*> credentials() {
    if (!workspace_credentials_) co_return &credentials_;
    if (!found_credentials_) {
      auto look = [&]() -> std::optional<Credentials> {
        if (!root_config_) return std::nullopt;
        return get_access_credentials_for_config(*root_config_, true);
      };
      found_credentials_ = co_await local(look);
    }
    co_return &*found_credentials_;
  }

  // The entries of the root's lock, parsed from the text read at the start when first asked for;
  // a lock that cannot be read or parsed has none.
  asio::awaitable<const std::map<std::string, LockedDependency>*> locked() {
    if (!lock_) {
      auto parse = [&] {
        std::map<std::string, LockedDependency> entries;
        if (lock_text_ && platform::text::is_valid_utf8(*lock_text_))
          if (auto lock = parse_lock_file(*lock_text_)) entries = std::move(lock->dependencies);
        return entries;
      };
      lock_ = co_await local(parse);
    }
    co_return &*lock_;
  }

  // Reads the root's lock and finds the cache; answers the directory the walk starts from.
  std::expected<std::filesystem::path, TrovError> start(const std::filesystem::path& root) {
    if (auto text = internal::read_file(root / "trov.lock")) lock_text_ = std::move(*text);
    auto cache = deps_directory();
    if (!cache) return std::unexpected(std::move(cache).error());
    cache_ = std::move(*cache);
    remove_leftovers();
    std::error_code ec;
    std::filesystem::path start = std::filesystem::canonical(root, ec);
    if (ec) start = root;
    return start;
  }

  // What fetches killed part-way left: their checkouts in the temporary location and their
  // partial copies in the cache, when no running fetch holds them.
  void remove_leftovers() {
    SharedTempDir::remove_leftovers();
    auto cache_fd = platform::fs::open_directory(cache_.string());
    if (!cache_fd) return;
    internal::remove_unowned_directories(cache_fd->get(), [](std::string_view name) {
      if (partial_name(name)) return internal::WorkName::Owned;
      if (staging_name(name)) return internal::WorkName::Staging;
      return internal::WorkName::Other;
    });
  }

  // Adds the node of one declared dependency; answers whether its own trov.toml is to be walked.
  asio::awaitable<std::expected<bool, TrovError>> handle(const Pending& from,
                                                         const std::string& name,
                                                         const Dependency& dep) {
    const std::size_t parent = from.parent;
    const std::filesystem::path& dir = from.dir;
    // The first declaration met wins; a later one only gains an edge.
    if (auto it = names_.find(name); it != names_.end()) {
      if (!graph_.has_edge(parent, it->second)) graph_.edges.emplace_back(parent, it->second);
      co_return false;
    }
    DepGraphNode node;
    bool has_toml = false;
    if (const auto* path = std::get_if<PathSource>(&dep.source.value)) {
      auto look = [&]() -> std::expected<bool, TrovError> {
        const std::filesystem::path resolved = resolve_local_dep_path(dir, path->path);
        if (!platform::text::is_valid_utf8(resolved.native()))
          return std::unexpected(
              TrovError::FileSystem{fmt::format("path dependency is not UTF-8: {}",
                                                platform::text::to_utf8_lossy(resolved.native()))});
        // Inside a fetched dependency the text was checked; a link must not lead out either.
        if (from.confine && internal::metadata_exists(resolved) &&
            !internal::inside_canonically(resolved, *from.confine))
          return std::unexpected(TrovError::Config{
              fmt::format("Dependency '{}' declared in {} has path '{}', which leaves the "
                          "dependency that declares it",
                          name, (dir / "trov.toml").string(), path->path)});
        node.name = name;
        node.path = resolved.native();
        return internal::metadata_exists(resolved / "trov.toml");
      };
      auto looked = co_await local(look);
      if (!looked) co_return std::unexpected(std::move(looked).error());
      has_toml = *looked;
    } else {
      auto git = co_await settle_git(name, dep, std::get<GitSource>(dep.source.value), has_toml);
      if (!git) co_return std::unexpected(std::move(git).error());
      node = std::move(*git);
    }
    graph_.nodes.push_back(std::move(node));
    const std::size_t index = graph_.nodes.size() - 1;
    names_.emplace(name, index);
    graph_.edges.emplace_back(parent, index);
    co_return has_toml;
  }

  asio::awaitable<std::expected<std::string, TrovError>> settle_commit(const std::string& name,
                                                                       const Dependency& dep,
                                                                       const GitSource& git) {
    // Only a followed branch looks at the lock: for a commit alone, a matching entry holds that
    // same commit.
    if (prefer_lock_ && git.branch) {
      const auto* lock = co_await locked();
      auto it = lock->find(name);
      if (it != lock->end() && lock_entry_matches(dep, it->second))
        co_return normalize_commit(it->second.commit);
    }
    if (!git.branch && !git.commit)
      co_return std::unexpected(
          TrovError::Config{"Must specify either branch or commit for dependency"});
    if (git.branch && git.commit)
      co_return std::unexpected(
          TrovError::Config{"Cannot specify both branch and commit for dependency"});
    if (git.commit) co_return normalize_commit(*git.commit);
    const auto* offered = co_await credentials();
    // Awaitables are made before their co_await: g++ 12 destroys twice the temporaries made in
    // its operand.
    auto asked = get_branch_head_commit(git.repo, *git.branch, *offered, limits_);
    auto head = co_await std::move(asked);
    co_return head;
  }

  asio::awaitable<std::expected<DepGraphNode, TrovError>> settle_git(const std::string& name,
                                                                     const Dependency& dep,
                                                                     const GitSource& git,
                                                                     bool& has_toml) {
    // The name (checked with its trov.toml) and the commit become a directory name in the cache:
    // neither may reach elsewhere.
    auto commit = co_await settle_commit(name, dep, git);
    if (commit && !hex_commit(*commit))
      commit = std::unexpected(TrovError::Config{fmt::format(
          "Invalid commit '{}': expected 40 or 64 lower-case hexadecimal digits", *commit)});
    if (!commit)
      co_return std::unexpected(TrovError::Dependency{fmt::format(
          "Failed to resolve commit for dependency '{}': {}", name, commit.error().message())});

    const std::string leaf = fmt::format("{}-{}", name, *commit);
    const std::filesystem::path dir = cache_ / leaf;
    // A directory is reused for the selection it was filled with; another selection of the same
    // commit fills it anew.
    const std::string selection = selection_of(dep, git);
    // The marker is an entry of the directory: a directory that holds it is not empty.
    auto look = [&] { return CacheState{cache_holds_selection(dir, selection), false}; };
    auto state = co_await local(look);
    if (!state.reused) {
      auto downloaded = co_await download(dep, git, *commit, leaf, selection);
      if (!downloaded)
        co_return std::unexpected(TrovError::Dependency{fmt::format(
            "Failed to download dependency '{}': {}", name, downloaded.error().message())});
    }
    if (!platform::text::is_valid_utf8(dir.native()))
      co_return std::unexpected(TrovError::FileSystem{fmt::format(
          "dependency cache path is not UTF-8: {}", platform::text::to_utf8_lossy(dir.native()))});
    auto toml = [&] { return internal::metadata_exists(dir / "trov.toml"); };
    has_toml = co_await local(toml);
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
    co_return DepGraphNode{dir.native(), name, std::move(locked), state.reused};
  }

  // Fetches the commit into a temporary checkout, copies the selection into a hidden sibling of
  // the cache directory, writes the selection marker last and puts the copy in place of whatever
  // stood at the cache directory's name in one step. So the cache directory, once it exists, is
  // complete: a fetch killed part-way leaves only a hidden partial directory, which the next fetch
  // removes.
  asio::awaitable<std::expected<void, TrovError>> download(const Dependency& dep,
                                                           const GitSource& git,
                                                           const std::string& commit,
                                                           const std::string& leaf,
                                                           const std::string& selection) {
    auto prepare = [&] { return SharedTempDir::create(); };
    auto tmp = co_await local(prepare);
    if (!tmp) co_return std::unexpected(std::move(tmp).error());
    const std::filesystem::path checkout = (*tmp)->path();
    const auto* offered = co_await credentials();
    auto fetching =
        download_dependency(git.repo, commit, *tmp, checkout, *offered, git.submodules, limits_);
    auto fetched = co_await std::move(fetching);
    if (!fetched) co_return fetched;

    auto place = [&]() -> std::expected<void, TrovError> {
      auto fail = [](const std::error_code& ec) {
        return std::unexpected(TrovError::FileSystem{fmt::format(
            "Failed to create destination directory: {}", platform::system_error_text(ec))});
      };
      auto cache_fd = platform::fs::open_directory(cache_.string());
      if (!cache_fd) return fail(cache_fd.error());
      const std::string unique = platform::fs::temporary_name().substr(1);
      const std::string partial = fmt::format(".{}.partial-{}", leaf, unique);
      auto owned = internal::make_owned_directory(cache_fd->get(), partial,
                                                  fmt::format(".{}.staging-{}", leaf, unique));
      if (!owned) return fail(owned.error());
      auto copied = copy_selection(dep, checkout, cache_ / partial);
      if (copied) copied = write_marker(owned->get(), selection);
      if (!copied) {
        (void)platform::fs::remove_tree_at(cache_fd->get(), partial);
        return copied;
      }
      if (::renameat(cache_fd->get(), partial.c_str(), cache_fd->get(), leaf.c_str()) == 0)
        return {};
      // Something stands at the name: a directory of another selection, an empty one, or another
      // fetch's copy of the same selection placed meanwhile. Ours takes its place in one step, and
      // what stood there goes (links removed as links, never followed).
      if (::renameat2(cache_fd->get(), partial.c_str(), cache_fd->get(), leaf.c_str(),
                      RENAME_EXCHANGE) != 0) {
        const std::error_code failure = platform::fs::last_error();
        (void)platform::fs::remove_tree_at(cache_fd->get(), partial);
        return fail(failure);
      }
      (void)platform::fs::remove_tree_at(cache_fd->get(), partial);
      return {};
    };
    auto placed = co_await local(place);
    // The checkout goes now unless a late git operation still holds it.
    tmp->reset();
    co_return placed;
  }

  const std::optional<Credentials>& credentials_;
  bool include_test_deps_;
  bool prefer_lock_;
  const GitLimits& limits_;
  platform::async::BlockingPool* pool_;
  bool require_root_config_ = false;
  bool workspace_credentials_ = false;
  std::optional<WorkspaceConfig> root_config_;
  std::optional<std::optional<Credentials>> found_credentials_;
  std::optional<std::string> lock_text_;
  std::optional<std::map<std::string, LockedDependency>> lock_;
  std::filesystem::path cache_;
  DependencyGraph graph_;
  std::unordered_map<std::string, std::size_t> names_;
};

// The lock written from a built graph, and the report of what each dependency is. `old` is the
// lock's text as the walk found it.
std::expected<std::vector<DependencyUpdateInfo>, TrovError> write_lock_from(
    const std::filesystem::path& root, const DependencyGraph& graph,
    const std::optional<std::string>& old) {
  std::vector<DependencyUpdateInfo> report;
  LockFile lock;
  for (const auto& node : graph.nodes) {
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
  if (!text || !old || *old != *text) {
    if (auto ok = write_lock_file(root, lock); !ok) return std::unexpected(std::move(ok).error());
  }
  warn_stale_vhdl_ls_toml(root);
  return report;
}

asio::awaitable<std::expected<std::vector<DependencyUpdateInfo>, TrovError>> fetch_on(
    std::filesystem::path root, std::optional<Credentials> credentials, bool prefer_lock,
    GitLimits limits, platform::async::BlockingPool* pool, bool workspace_credentials = false) {
  // A workspace whose own trov.toml cannot be read would yield the root alone, and a lock written
  // from that would drop every entry of the existing one.
  // So the builder reads it first, and its failure is the fetch's error.
  GraphBuilder builder(credentials, true, prefer_lock, limits, pool);
  builder.require_root_config();
  if (workspace_credentials) builder.use_workspace_credentials();
  auto building = builder.build(root);
  auto graph = co_await std::move(building);
  if (!graph) co_return std::unexpected(std::move(graph).error());
  auto write = [&] { return write_lock_from(root, *graph, builder.lock_text()); };
  if (pool == nullptr) co_return write();
  auto writing = platform::async::run_blocking(*pool, std::move(write));
  auto written = co_await std::move(writing);
  co_return written;
}

}  // namespace

bool DependencyGraph::has_edge(std::size_t from, std::size_t to) const {
  return std::find(edges.begin(), edges.end(), std::pair{from, to}) != edges.end();
}

std::expected<DependencyGraph, TrovError> build_dependency_graph_blocking(
    const std::filesystem::path& root, const std::optional<Credentials>& credentials,
    bool include_test_deps, bool prefer_lock, const GitLimits& limits) {
  GraphBuilder builder(credentials, include_test_deps, prefer_lock, limits, nullptr);
  return platform::async::run_here(builder.build(root));
}

std::expected<std::vector<DependencyUpdateInfo>, TrovError> fetch_blocking(
    const std::filesystem::path& root, const std::optional<Credentials>& credentials,
    bool prefer_lock, const GitLimits& limits) {
  return platform::async::run_here(fetch_on(root, credentials, prefer_lock, limits, nullptr));
}

std::expected<std::vector<DependencyUpdateInfo>, TrovError>
fetch_blocking_with_workspace_credentials(const std::filesystem::path& root, bool prefer_lock,
                                          const GitLimits& limits) {
  return platform::async::run_here(
      fetch_on(root, std::nullopt, prefer_lock, limits, nullptr, true));
}

asio::awaitable<std::expected<DependencyGraph, TrovError>> build_dependency_graph(
    std::filesystem::path root, std::optional<Credentials> credentials, bool include_test_deps,
    bool prefer_lock, GitLimits limits) {
  GraphBuilder builder(credentials, include_test_deps, prefer_lock, limits,
                       &platform::async::blocking_pool());
  auto building = builder.build(std::move(root));
  auto graph = co_await std::move(building);
  co_return graph;
}

asio::awaitable<std::expected<std::vector<DependencyUpdateInfo>, TrovError>> fetch(
    std::filesystem::path root, std::optional<Credentials> credentials, bool prefer_lock,
    GitLimits limits) {
  auto fetching = fetch_on(std::move(root), std::move(credentials), prefer_lock, limits,
                           &platform::async::blocking_pool());
  auto report = co_await std::move(fetching);
  co_return report;
}

asio::awaitable<std::expected<std::vector<DependencyUpdateInfo>, TrovError>>
install_locked_dependencies(std::filesystem::path root, std::optional<Credentials> credentials,
                            GitLimits limits) {
  auto fetching = fetch(std::move(root), std::move(credentials), true, limits);
  auto report = co_await std::move(fetching);
  co_return report;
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
