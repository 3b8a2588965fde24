// File: trov-lib/dep_cache.cpp
#include "trov-lib/dep_cache.hpp"

#include <fmt/format.h>

#include <cstdlib>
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

const GitSource* git_source(const Dependency& dep) {
  return std::get_if<GitSource>(&dep.source.value);
}

// The git dependencies of `dependencies`, then of `test-dependencies` when asked.
std::vector<std::pair<const std::string*, const Dependency*>> git_dependencies(
    const WorkspaceConfig& config, bool include_test) {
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

std::filesystem::path canonical_or_same(const std::filesystem::path& path) {
  std::error_code ec;
  auto canonical = std::filesystem::canonical(path, ec);
  return ec ? path : canonical;
}

}  // namespace

std::expected<std::filesystem::path, trov_core::TrovError> deps_directory() {
  std::filesystem::path dir;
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
  if (ec)
    return std::unexpected(trov_core::TrovError::FileSystem{fmt::format(
        "Failed to create dependencies directory: {}", platform::system_error_text(ec))});
  return dir;
}

std::expected<std::filesystem::path, trov_core::TrovError> resolve_dep_path(
    const std::filesystem::path& path) {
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
  if (git->commit) return *git->commit == entry.commit;
  if (git->branch) return !entry.branch || *entry.branch == *git->branch;
  return false;
}

std::expected<CachePathMap, trov_core::TrovError> dep_cache_paths_with_test(
    const std::filesystem::path& root, bool include_test) {
  CachePathMap out;
  if (auto config = load_workspace_config(root)) {
    auto add_paths = [&](const std::unordered_map<std::string, Dependency>& table) {
      for (const auto& [name, dep] : table)
        if (const auto* p = std::get_if<PathSource>(&dep.source.value))
          out[name] = resolve_local_dep_path(root, p->path);
    };
    add_paths(config->dependencies);
    if (include_test) add_paths(config->test_dependencies);
  }
  auto lock = load_lock_file(root);
  if (!lock) {
    if (lock.error().is<trov_core::TrovError::Config>()) return out;
    return std::unexpected(std::move(lock).error());
  }
  for (const auto& [name, entry] : lock->dependencies) {
    if (out.contains(name)) continue;
    auto dir = resolve_dep_path(entry.path);
    if (!dir) return std::unexpected(std::move(dir).error());
    out.emplace(name, std::move(*dir));
  }
  return out;
}

std::expected<CachePathMap, trov_core::TrovError> transitive_dep_cache_paths_with_test(
    const std::filesystem::path& root, bool include_test) {
  CachePathMap out;
  std::set<std::filesystem::path> visited;
  std::vector<std::filesystem::path> stack{canonical_or_same(root)};
  bool first = true;
  while (!stack.empty()) {
    const std::filesystem::path dir = std::move(stack.back());
    stack.pop_back();
    if (!visited.insert(dir).second) continue;
    if (!platform::text::is_valid_utf8(dir.native())) continue;
    auto map = dep_cache_paths_with_test(dir, include_test && first);
    first = false;
    if (!map) continue;
    for (auto& [name, path] : *map) {
      out.try_emplace(name, path);
      if (internal::metadata_exists(path / "trov.toml")) stack.push_back(path);
    }
  }
  return out;
}

std::expected<CachePathMap, trov_core::TrovError> transitive_dep_cache_paths(
    const std::filesystem::path& root) {
  return transitive_dep_cache_paths_with_test(root, false);
}

bool dependencies_present(const std::filesystem::path& root) {
  auto config = load_workspace_config(root);
  if (!config) return true;
  const auto git = git_dependencies(*config, true);
  if (!git.empty()) {
    auto lock = load_lock_file(root);
    if (!lock || !all_locked(git, *lock)) return false;
  }
  auto paths = transitive_dep_cache_paths_with_test(root, true);
  if (!paths) return false;
  for (const auto& [name, dir] : *paths)
    if (!internal::directory_has_entries(dir)) return false;
  return true;
}

std::expected<bool, trov_core::TrovError> workspace_has_unlocked_git_deps(
    const std::filesystem::path& root, bool include_test) {
  auto config = load_workspace_config(root);
  if (!config) return std::unexpected(std::move(config).error());
  const auto git = git_dependencies(*config, include_test);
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
    if (entry.machine != host || !entry.password) continue;
    return Credentials{entry.login.value_or(""), std::move(*entry.password), entry.machine};
  }
  return std::nullopt;
}

std::optional<Credentials> get_access_credentials_for_repo(std::string_view url) {
  auto host = extract_hostname_from_repo_url(url);
  if (!host) return std::nullopt;
  auto found = get_access_credentials_from_netrc(*host);
  if (!found) return std::nullopt;
  return std::move(*found);
}

std::optional<Credentials> get_access_credentials_for_workspace(const std::filesystem::path& root,
                                                                bool include_test) {
  auto config = load_workspace_config(root);
  if (!config) return std::nullopt;
  for (const auto& [name, dep] : git_dependencies(*config, include_test))
    if (auto found = get_access_credentials_for_repo(git_source(*dep)->repo)) return found;
  return std::nullopt;
}

}  // namespace trov_lib
