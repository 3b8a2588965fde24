// File: trov-lib/dep_cache.cpp
#include "trov-lib/dep_cache.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/fs/netrc.hpp"
#include "platform/fs/url.hpp"
#include "platform/text/unicode.hpp"
#include "trov-core/ext_libraries.hpp"
#include "trov-lib/internal/files.hpp"

namespace trov_lib {

namespace {

// Maps a workspace's dependencies to directories and decides whether its lock file and cache still
// satisfy what it declares. Path dependencies resolve against the workspace that declares them,
// git ones through the path in their lock entry. The transitive walk asks own_dependencies about
// one directory at a time and hands down a confinement directory, which restricts what files that
// came with a fetched dependency may name. dependencies_present joins declaration checks, lock
// matching and that walk into one answer. The last functions look up .netrc credentials for the
// hosts of git repositories.
const GitSource* git_source(const Dependency& dep) {
  return std::get_if<GitSource>(&dep.source.value);
}

// The git dependencies of `dependencies`, then of `test-dependencies` when asked.
std::vector<std::pair<const std::string*, const Dependency*>> git_dependencies(
    const WorkspaceConfig& config, bool include_test) {
  // Holds pointers into the tables of config, so config must outlive the list and its tables must
  // not change meanwhile.
  std::vector<std::pair<const std::string*, const Dependency*>> out;
  for (const auto& [name, dep] : config.dependencies)
    if (git_source(dep) != nullptr) out.emplace_back(&name, &dep);
  if (include_test)
    for (const auto& [name, dep] : config.test_dependencies)
      if (git_source(dep) != nullptr) out.emplace_back(&name, &dep);
  return out;
}

// Whether every collected git dependency has a matching entry in `lock`.
bool all_locked(const std::vector<std::pair<const std::string*, const Dependency*>>& deps,
                const LockFile& lock) {
  for (const auto& [name, dep] : deps) {
    auto it = lock.dependencies.find(*name);
    if (it == lock.dependencies.end() || !lock_entry_matches(*dep, it->second)) return false;
  }
  return true;
}

// canonical fails for a path that does not exist, and the path is then used as given, so a missing
// dependency still gets a directory that callers can report or test.
std::filesystem::path canonical_or_same(const std::filesystem::path& path) {
  std::error_code ec;
  auto canonical = std::filesystem::canonical(path, ec);
  return ec ? path : canonical;
}

trov_core::TrovError declared_error(std::string_view name, const std::filesystem::path& toml,
                                    std::string_view what) {
  return trov_core::TrovError::Config{
      fmt::format("Dependency '{}' declared in {} {}", name, toml.string(), what)};
}

// Whether a path text stays inside the directory it is taken from: relative, and never above it
// once "." and ".." are resolved as text.
bool stays_inside(std::string_view text) {
  // An empty path names the declaring directory itself.
  if (text.empty()) return true;
  const std::filesystem::path p(text);
  if (p.is_absolute()) return false;
  // Resolved as text: "a/../b" becomes "b" and passes, while "a/../../b" becomes "../b" and is
  // refused. Symbolic links are not seen here, so own_dependencies checks existing directories
  // again in canonical form.
  const std::filesystem::path normal = p.lexically_normal();
  return normal.empty() || *normal.begin() != "..";
}

// Whether a `src` entry of a fetched dependency names its own files: relative, and without any
// ".." (a glob's `*` or `**` may stand for fewer components than it looks).
bool src_stays_inside(std::string_view entry) {
  const std::filesystem::path p(entry);
  if (p.is_absolute()) return false;
  // Stricter than stays_inside: "a/../b" is refused here although it would normalise to "b".
  return std::none_of(p.begin(), p.end(), [](const auto& c) { return c == ".."; });
}

// Whether a fetched dependency's lock entry names a directory of the cache itself: one plain
// component.
bool one_cache_component(const std::filesystem::path& path) {
  // The '/' test also refuses absolute paths and a trailing slash such as "name/".
  const std::string& text = path.native();
  return !text.empty() && text != "." && text != ".." && text.find('/') == std::string::npos;
}

// Lists are compared in order, so moving an item within src counts as an edited selection, just as
// it changes the marker text. A path dependency gives false.
bool same_selection(const Dependency& dep, const LockedDependency& entry) {
  const GitSource* git = git_source(dep);
  return dep.src == entry.src && dep.exclude == entry.exclude && dep.recursive == entry.recursive &&
         git != nullptr && git->submodules == entry.submodules;
}

// One dependency reached from a workspace: its directory and, for a git dependency, the lock
// entry it was found through.
struct Reached {
  std::string name;
  std::filesystem::path dir;
  // Empty for a path dependency. The walk relies on this to tell fetched directories, which start
  // a confinement, from local ones.
  std::optional<LockedDependency> entry;
};

// The dependencies one directory of the walk adds. The root (`root`) takes every path dependency
// (test ones with `include_test`) and every entry of its lock; any other workspace only what its
// `dependencies` table declares, and, when it came with a fetched dependency (`confine` is that
// dependency's cache directory), only path dependencies inside it and lock entries naming
// directories of the cache.
std::expected<std::vector<Reached>, trov_core::TrovError> own_dependencies(
    const std::filesystem::path& dir, bool root, bool include_test,
    const std::optional<std::filesystem::path>& confine) {
  std::vector<Reached> out;
  auto named = [&](const std::string& name) {
    return std::any_of(out.begin(), out.end(), [&](const Reached& r) { return r.name == name; });
  };
  auto config = load_workspace_config(dir);
  // A dependency without a readable trov.toml declares nothing. The lock loop below depends on
  // this return, since it dereferences config for any directory that is not the root. The root
  // goes on, because its lock entries count even without a config.
  if (!config && !root) return out;
  if (config) {
    auto add_paths = [&](const std::unordered_map<std::string, Dependency>& table) {
      for (const auto& [name, dep] : table) {
        const auto* p = std::get_if<PathSource>(&dep.source.value);
        if (p == nullptr || !valid_dependency_name(name)) continue;
        // Refused on the text alone, before the path is resolved against the file system.
        if (confine && !stays_inside(p->path)) continue;
        std::filesystem::path resolved = resolve_local_dep_path(dir, p->path);
        if (confine && internal::metadata_exists(resolved) &&
            !internal::inside_canonically(resolved, *confine))
          continue;
        // A name in both tables ends with the test-dependencies directory.
        std::erase_if(out, [&](const Reached& r) { return r.name == name; });
        out.push_back({name, std::move(resolved), std::nullopt});
      }
    };
    add_paths(config->dependencies);
    if (include_test) add_paths(config->test_dependencies);
  }
  auto lock = load_lock_file(dir);
  if (!lock) {
    // A Config error from the lock keeps the path dependencies found so far and adds no lock
    // entries. Other kinds of error fail the whole call.
    if (lock.error().is<trov_core::TrovError::Config>()) return out;
    return std::unexpected(std::move(lock).error());
  }
  for (auto& [name, entry] : lock->dependencies) {
    // Path dependencies are already in the list, so a lock entry left under the same name, say
    // after a dependency changed from git to path, does not replace the declared directory.
    if (named(name) || !valid_dependency_name(name)) continue;
    if (!root) {
      // A dependency's own lock also records its test dependencies, which are never fetched.
      auto declared = config->dependencies.find(name);
      if (declared == config->dependencies.end() || git_source(declared->second) == nullptr)
        continue;
      if (confine && !one_cache_component(entry.path)) continue;
    }
    // An absolute path passes through unchanged, which can happen at the root or in an unconfined
    // workspace. With confine set, the component check above has already refused it.
    auto resolved = resolve_dep_path(entry.path);
    if (!resolved) return std::unexpected(std::move(resolved).error());
    out.push_back({name, std::move(*resolved), std::move(entry)});
  }
  return out;
}

// Every dependency reachable from the workspace, the first found for each name, in the order
// found.
std::vector<Reached> reachable_dependencies(const std::filesystem::path& root, bool include_test) {
  struct Visit {
    std::filesystem::path dir;
    // Unset for the root and for path dependencies reached without passing through a fetched one.
    std::optional<std::filesystem::path> confine;
  };
  std::vector<Reached> out;
  std::set<std::string> names;
  std::set<internal::DirIdentity> visited;
  std::vector<Visit> stack{{canonical_or_same(root), std::nullopt}};
  bool first = true;
  while (!stack.empty()) {
    Visit visit = std::move(stack.back());
    stack.pop_back();
    // A directory can be pushed more than once, but it is expanded once. Comparing identities
    // instead of path text ends dependency cycles even when they lead back through a different
    // spelling.
    if (!visited.insert(internal::dir_identity(visit.dir)).second) continue;
    if (!platform::text::is_valid_utf8(visit.dir.native())) continue;
    // The first directory popped is the root, as it is the sole entry on the stack. Test
    // dependencies are therefore collected there and nowhere deeper.
    auto own = own_dependencies(visit.dir, first, include_test && first, visit.confine);
    first = false;
    // A workspace whose map fails adds nothing, but the rest of the stack is still walked.
    if (!own) continue;
    for (auto& reached : *own) {
      // A git dependency starts a confinement at its own directory, and a path dependency inherits
      // the current one. From the root, local L stays unconfined, git G below L is confined to G,
      // and a path dependency inside G is still confined to G. This must come before the move
      // below, which empties reached.
      if (internal::metadata_exists(reached.dir / "trov.toml"))
        stack.push_back({reached.dir, reached.entry ? std::optional(reached.dir) : visit.confine});
      // All names of one directory are recorded before anything deeper is visited, so the root's
      // own dependencies win over nested ones of the same name. A losing directory has still been
      // pushed, and its dependencies can add new names.
      if (names.insert(reached.name).second) out.push_back(std::move(reached));
    }
  }
  return out;
}

}  // namespace

// Explicit ASCII ranges keep the answer independent of the locale. "uart-2" passes, while "2uart",
// "a.b" and ".." fail, so no accepted name can hold a path separator.
bool valid_dependency_name(std::string_view name) {
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (name.empty() || !letter(name.front())) return false;
  return std::all_of(name.begin(), name.end(), [&](char c) {
    return letter(c) || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

bool remote_repo_url(std::string_view url) {
  // Plain http and git reach a remote host just as https and ssh do, only without encryption (an
  // internal server without TLS): they are accepted. What they must never be is a way to the
  // machine's own files or programs.
  for (std::string_view scheme : {"https://", "http://", "ssh://", "git://"})
    if (url.starts_with(scheme)) return url.size() > scheme.size();
  const auto colon = url.find(':');
  // A first ':' at position 0 leaves no host. Refusing it also keeps host non-empty, which the
  // call to back() below needs.
  if (colon == std::string_view::npos || colon == 0) return false;
  // Any other scheme (file://, ...) and git's transport helpers ("ext::", which runs a command)
  // are not one of them.
  const std::string_view rest = url.substr(colon + 1);
  if (rest.starts_with("//") || rest.starts_with(':')) return false;
  // The scp-like form: a host (with an optional user) before the first ':', and no '/' before it,
  // which is how git tells it from a local path.
  const std::string_view host = url.substr(0, colon);
  // "git@host:team/repo" gives the host part "git@host" and passes. "./dir:x" has a '/' before the
  // colon, "-x:y" could be read as a command-line option, and "git@:x" has a user but no host, so
  // all three are refused.
  return host.find('/') == std::string_view::npos && !host.starts_with('-') && host.back() != '@' &&
         host != "file";
}

std::string normalize_commit(std::string_view commit) {
  return platform::text::to_lowercase(commit);
}

// Stops at the first refusal, taking the dependencies table before the test table and the names
// within a table in sorted order.
std::expected<void, trov_core::TrovError> check_declared_dependencies(
    const WorkspaceConfig& config, const std::filesystem::path& toml, bool with_test,
    bool fetched) {
  auto check = [&](const std::unordered_map<std::string, Dependency>& table)
      -> std::expected<void, trov_core::TrovError> {
    // In name order, so that the same file always gives the same first refusal.
    std::map<std::string_view, const Dependency*> sorted;
    for (const auto& [name, dep] : table) sorted.emplace(name, &dep);
    for (const auto& [name, dep] : sorted) {
      if (!valid_dependency_name(name))
        return std::unexpected(trov_core::TrovError::Config{fmt::format(
            "Invalid dependency name '{}' declared in {}: a dependency name is ASCII letters, "
            "digits, '-' and '_', beginning with a letter",
            name, toml.string())});
      // The user's own trov.toml may name local paths and local repositories, so just its names
      // are checked. The remaining tests apply to files that came with a fetched dependency.
      if (!fetched) continue;
      if (const auto* p = std::get_if<PathSource>(&dep->source.value); p && !stays_inside(p->path))
        return std::unexpected(declared_error(
            name, toml,
            fmt::format("has path '{}', which leaves the dependency that declares it", p->path)));
      // The message shows the URL without its user information, so a password or token written
      // into it is not printed.
      if (const GitSource* git = git_source(*dep); git && !remote_repo_url(git->repo))
        return std::unexpected(declared_error(
            name, toml,
            fmt::format("has repo '{}': a fetched dependency may name only remote repositories "
                        "(https, http, ssh, git)",
                        platform::fs::url_without_userinfo(git->repo))));
      for (const auto& entry : dep->src)
        if (!src_stays_inside(entry))
          return std::unexpected(declared_error(
              name, toml, fmt::format("has src '{}', which leaves the dependency", entry)));
    }
    return {};
  };
  if (auto ok = check(config.dependencies); !ok) return ok;
  if (with_test) return check(config.test_dependencies);
  return {};
}

// The text is compared byte for byte with the marker file, so the key order and format must stay
// fixed: a change here makes every filled cache directory look out of date. A selection gives for
// example {"src":["rtl"],"exclude":[],"recursive":true,"submodules":false} and a newline.
std::string selection_marker(const std::vector<std::string>& src,
                             const std::vector<std::string>& exclude, bool recursive,
                             bool submodules) {
  // ordered_json keeps the keys in insertion order, whereas the plain json type would sort them.
  nlohmann::ordered_json marker;
  marker["src"] = src;
  marker["exclude"] = exclude;
  marker["recursive"] = recursive;
  marker["submodules"] = submodules;
  // An indent of -1 puts everything on one line. The replace handler substitutes invalid UTF-8 in
  // a source name, where the default handler would throw.
  return marker.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

// A missing or unreadable marker counts as not holding the selection, which leads to a new fetch
// instead of an error.
bool cache_holds_selection(const std::filesystem::path& dir, std::string_view marker) {
  auto text = internal::read_file(dir / selection_marker_name);
  return text && *text == marker;
}

std::expected<std::filesystem::path, trov_core::TrovError> deps_directory() {
  std::filesystem::path dir;
  // The value is taken as it stands, so a relative one depends on the current directory of the
  // process.
  if (const char* env = std::getenv("TROV_DEPS_DIR"); env != nullptr && *env != '\0') {
    dir = env;
  } else {
    auto home = trov_core::home_dir();
    if (!home)
      return std::unexpected(
          trov_core::TrovError::FileSystem{"Could not determine home directory"});
    dir = *home / ".trov" / "deps";
  }
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  // The error code is tested and not the return value, because create_directories also returns
  // false when the directory already exists.
  if (ec)
    return std::unexpected(trov_core::TrovError::FileSystem{fmt::format(
        "Failed to create dependencies directory: {}", platform::system_error_text(ec))});
  return dir;
}

std::expected<std::filesystem::path, trov_core::TrovError> resolve_dep_path(
    const std::filesystem::path& path) {
  // Returned before deps_directory is called, so an absolute path neither needs a home directory
  // nor creates the cache.
  if (path.is_absolute()) return path;
  auto dir = deps_directory();
  if (!dir) return std::unexpected(std::move(dir).error());
  return *dir / path;
}

std::filesystem::path resolve_local_dep_path(const std::filesystem::path& declaring_dir,
                                             std::string_view path) {
  const std::filesystem::path given(path);
  return canonical_or_same(given.is_absolute() ? given : declaring_dir / given);
}

bool lock_entry_matches(const Dependency& dep, const LockedDependency& entry) {
  const GitSource* git = git_source(dep);
  if (git == nullptr) return false;
  if (git->repo != entry.repo) return false;
  // A named commit decides alone, and a branch beside it is not looked at. Just the declared side
  // is normalised, so the lock has to hold its commit in lower case already.
  if (git->commit) return normalize_commit(*git->commit) == entry.commit;
  // An entry without a recorded branch is accepted. With one, the names must be equal: a declared
  // "main" does not match an entry for "dev".
  if (git->branch) return !entry.branch || *entry.branch == *git->branch;
  return false;
}

std::expected<CachePathMap, trov_core::TrovError> dep_cache_paths_with_test(
    const std::filesystem::path& root, bool include_test) {
  CachePathMap out;
  // An unreadable trov.toml is passed over, and the lock entries alone then make up the map.
  if (auto config = load_workspace_config(root)) {
    auto add_paths = [&](const std::unordered_map<std::string, Dependency>& table) {
      for (const auto& [name, dep] : table)
        if (const auto* p = std::get_if<PathSource>(&dep.source.value);
            p != nullptr && valid_dependency_name(name))
          out[name] = resolve_local_dep_path(root, p->path);
    };
    add_paths(config->dependencies);
    // Runs second and assigns through operator[], so a name in both tables ends with the test
    // directory, as it does in own_dependencies.
    if (include_test) add_paths(config->test_dependencies);
  }
  auto lock = load_lock_file(root);
  if (!lock) {
    if (lock.error().is<trov_core::TrovError::Config>()) return out;
    return std::unexpected(std::move(lock).error());
  }
  for (const auto& [name, entry] : lock->dependencies) {
    // Path dependencies take precedence over a lock entry of the same name.
    if (out.contains(name) || !valid_dependency_name(name)) continue;
    auto dir = resolve_dep_path(entry.path);
    if (!dir) return std::unexpected(std::move(dir).error());
    out.emplace(name, std::move(*dir));
  }
  return out;
}

std::expected<CachePathMap, trov_core::TrovError> transitive_dep_cache_paths_with_test(
    const std::filesystem::path& root, bool include_test) {
  CachePathMap out;
  // The names are already unique and in precedence order here, so emplace drops nothing and the
  // unordered map loses no information that matters.
  for (auto& reached : reachable_dependencies(root, include_test))
    out.emplace(std::move(reached.name), std::move(reached.dir));
  return out;
}

std::expected<CachePathMap, trov_core::TrovError> transitive_dep_cache_paths(
    const std::filesystem::path& root) {
  return transitive_dep_cache_paths_with_test(root, false);
}

bool dependencies_present(const std::filesystem::path& root) {
  auto config = load_workspace_config(root);
  if (!config) return true;
  // Checked as the user's own file, so just the names can cause a refusal. The false answer sends
  // the caller on to a fetch.
  if (!check_declared_dependencies(*config, root / "trov.toml", true, false)) return false;
  const auto git = git_dependencies(*config, true);
  if (!git.empty()) {
    auto lock = load_lock_file(root);
    // Once all_locked has passed, each git dependency has an entry under its name, so the at()
    // lookup below cannot throw.
    if (!lock || !all_locked(git, *lock)) return false;
    // An edited selection (`src`, `exclude`, ...) needs the cache directory filled anew.
    for (const auto& [name, dep] : git)
      if (!same_selection(*dep, lock->dependencies.at(*name))) return false;
  }
  // Only git dependencies can be fetched: a path dependency's directory is the user's to fill.
  for (const auto& reached : reachable_dependencies(root, true)) {
    if (!reached.entry) continue;
    const auto& e = *reached.entry;
    // The expected marker is built from the lock entry the directory was reached through. At the
    // root, the loop above has already shown that this entry agrees with trov.toml.
    if (!cache_holds_selection(reached.dir,
                               selection_marker(e.src, e.exclude, e.recursive, e.submodules)) ||
        !internal::directory_has_entries(reached.dir))
      return false;
  }
  return true;
}

std::expected<bool, trov_core::TrovError> workspace_has_unlocked_git_deps(
    const std::filesystem::path& root, bool include_test) {
  auto config = load_workspace_config(root);
  if (!config) return std::unexpected(std::move(config).error());
  const auto git = git_dependencies(*config, include_test);
  // Returns before the lock is read, so a workspace without git dependencies does not need a
  // trov.lock.
  if (git.empty()) return false;
  auto lock = load_lock_file(root);
  if (!lock) return true;
  return !all_locked(git, *lock);
}

std::expected<std::string, trov_core::TrovError> extract_hostname_from_repo_url(
    std::string_view url) {
  if (url.starts_with("https://")) {
    auto host = platform::fs::url_host(url);
    if (!host)
      return std::unexpected(trov_core::TrovError::Config{
          fmt::format("Invalid repository URL '{}': {}", platform::fs::url_without_userinfo(url),
                      host.error())});
    return std::move(*host);
  }
  if (url.starts_with("git@")) {
    // The search starts at 4, just past "git@". For "git@host:team/repo" the colon is at 8, and
    // the 4 characters from position 4 give "host".
    const auto colon = url.find(':', 4);
    if (colon == std::string_view::npos)
      return std::unexpected(
          trov_core::TrovError::Config{fmt::format("Invalid SSH repository URL format: {}", url)});
    return std::string(url.substr(4, colon - 4));
  }
  return std::unexpected(trov_core::TrovError::Config{fmt::format(
      "Unsupported repository URL format: {}", platform::fs::url_without_userinfo(url))});
}

std::expected<std::optional<Credentials>, trov_core::TrovError> get_access_credentials_from_netrc(
    std::string_view host) {
  auto home = trov_core::home_dir();
  if (!home)
    return std::unexpected(trov_core::TrovError::FileSystem{"Could not determine home directory"});
  const std::filesystem::path file = *home / ".netrc";
  if (!internal::metadata_exists(file)) return std::nullopt;
  auto text = internal::read_utf8_file(file);
  if (!text)
    return std::unexpected(trov_core::TrovError::FileSystem{
        fmt::format("Failed to read .netrc file: {}", text.error())});
  auto netrc = platform::fs::parse_netrc(*text);
  if (!netrc)
    return std::unexpected(trov_core::TrovError::FileSystem{
        fmt::format("Failed to parse .netrc file: {}", netrc.error().debug_string())});
  for (auto& entry : netrc->machines) {
    // An entry for the host without a password is skipped and the search goes on, so a later entry
    // for the same machine can still be used.
    if (entry.machine != host || !entry.password) continue;
    // A missing login becomes an empty string. The machine travels with the password so that a
    // caller can tell which host it belongs to.
    return Credentials{entry.login.value_or(""), std::move(*entry.password), entry.machine};
  }
  return std::nullopt;
}

std::optional<Credentials> get_access_credentials_for_repo(std::string_view url) {
  auto host = extract_hostname_from_repo_url(url);
  if (!host) return std::nullopt;
  auto found = get_access_credentials_from_netrc(*host);
  if (!found) return std::nullopt;
  // The value may itself be empty, when .netrc is absent or has no usable entry for the host, and
  // is handed on as none.
  return std::move(*found);
}

std::optional<Credentials> get_access_credentials_for_config(const WorkspaceConfig& config,
                                                             bool include_test) {
  // Regular dependencies are tried before test ones, but within a table the order is that of an
  // unordered map, not of trov.toml. A dependency whose lookup fails is passed over and the next
  // is tried.
  for (const auto& [name, dep] : git_dependencies(config, include_test))
    if (auto found = get_access_credentials_for_repo(git_source(*dep)->repo)) return found;
  return std::nullopt;
}

std::optional<Credentials> get_access_credentials_for_workspace(const std::filesystem::path& root,
                                                                bool include_test) {
  auto config = load_workspace_config(root);
  if (!config) return std::nullopt;
  return get_access_credentials_for_config(*config, include_test);
}

}  // namespace trov_lib
