// File: trov-lib/vhdl_sources.cpp
#include "trov-lib/vhdl_sources.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <tuple>

#include "platform/fs/glob.hpp"
#include "platform/text/unicode.hpp"
#include "trov-lib/dep_cache.hpp"
#include "trov-lib/internal/files.hpp"
#include "trov-lib/internal/walk.hpp"
#include "trov-lib/lock.hpp"

namespace trov_lib {

namespace {

using trov_core::TrovError;
using Paths = std::vector<std::filesystem::path>;

bool is_vhdl_name(std::string_view name) { return internal::has_extension(name, {"vhd", "vhdl"}); }

// Whether `path` lies under `prefix` (component-wise).
bool under(const std::filesystem::path& path, const std::filesystem::path& prefix) {
  auto p = path.begin();
  for (auto q = prefix.begin(); q != prefix.end(); ++q, ++p) {
    if (q->empty()) continue;
    if (p == path.end() || *p != *q) return false;
  }
  return true;
}

// The VHDL files below `dir` in path order, without those under `dir`/`skip1` or `dir`/`skip2`.
std::expected<Paths, TrovError> sorted_sources(const std::filesystem::path& dir,
                                               std::initializer_list<std::string_view> skips) {
  if (!internal::metadata_exists(dir)) return Paths{};
  Paths files;
  if (auto ok = find_vhdl_files_impl(dir, files, true); !ok)
    return std::unexpected(std::move(ok).error());
  std::erase_if(files, [&](const auto& f) {
    return std::any_of(skips.begin(), skips.end(),
                       [&](std::string_view s) { return under(f, dir / s); });
  });
  sort_paths(files);
  return files;
}

std::string library_name(std::string name) {
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
}

using Excludes = std::vector<platform::fs::GlobPattern>;

// The `src` patterns of a path dependency met one after another, each with the directory its
// paths are excluded relative to. Neighbouring patterns under one directory share a walk.
class SrcGlobs {
 public:
  std::expected<void, TrovError> add(const std::string& pattern, std::string base) {
    if (auto ok = search_.add(pattern); !ok)
      return std::unexpected(TrovError::FileSystem{
          fmt::format("Invalid glob pattern '{}': {}", pattern, ok.error().message())});
    bases_.push_back(std::move(base));
    return {};
  }

  // Appends the VHDL regular files the patterns match and `exclude` leaves, and starts afresh.
  // Answers whether `out` is still known to be in path order without a path twice.
  bool flush(const Excludes& exclude, Paths& out) {
    if (bases_.empty()) return out.empty();
    auto found = search_.run([&](std::size_t pattern, std::string_view path) {
      // The name is looked at in the text: a path object splits the whole path when it is made.
      const std::size_t slash = path.rfind('/');
      return is_vhdl_name(path.substr(slash == std::string_view::npos ? 0 : slash + 1)) &&
             !internal::excluded_text(exclude, bases_[pattern], path);
    });
    search_ = {};
    bases_.clear();
    if (out.empty()) {
      out = std::move(found.paths);
      return found.in_path_order;
    }
    out.insert(out.end(), std::make_move_iterator(found.paths.begin()),
               std::make_move_iterator(found.paths.end()));
    return false;
  }

 private:
  platform::fs::GlobFileSearch search_;
  std::vector<std::string> bases_;
};

}  // namespace

void VariantOwnership::claim(const std::filesystem::path& path, const std::string& variant) {
  owners_.try_emplace(path, variant);
}

std::optional<std::string_view> VariantOwnership::owner_of(
    const std::filesystem::path& path) const {
  auto it = owners_.find(path);
  if (it == owners_.end()) return std::nullopt;
  return std::string_view(it->second);
}

std::expected<void, TrovError> find_vhdl_files_impl(const std::filesystem::path& dir, Paths& out,
                                                    bool recursive) {
  auto ok = internal::walk_files(dir, recursive, [&](const auto& path, std::string_view name) {
    if (is_vhdl_name(name)) out.push_back(path);
  });
  if (!ok) return std::unexpected(internal::discovery_error(ok.error()));
  return {};
}

std::expected<Paths, TrovError> find_vhdl_files(const std::filesystem::path& dir, bool recursive,
                                                const std::vector<std::string>& exclude) {
  Paths files;
  if (auto ok = find_vhdl_files_impl(dir, files, recursive); !ok)
    return std::unexpected(std::move(ok).error());
  const Excludes patterns = internal::compile_excludes(exclude);
  std::erase_if(files, [&](const auto& f) { return internal::excluded(patterns, dir, f); });
  return files;
}

std::expected<Paths, TrovError> vhdl_ip_sources(const std::filesystem::path& root) {
  return sorted_sources(root / "target" / "ip", {"bd", "xci"});
}

std::expected<Paths, TrovError> vhdl_bench_sources(const std::filesystem::path& root) {
  return sorted_sources(root / "bench", {"target"});
}

std::expected<Paths, TrovError> vhdl_design_sources_for_variant(
    const std::filesystem::path& root, std::optional<std::string_view> variant) {
  auto files = sorted_sources(root / "hdl", {});
  if (!files) return files;
  auto config = load_workspace_config(root);
  if (!config || config->workspace.variants.empty()) return files;

  VariantOwnership owners;
  for (const auto& v : config->workspace.variants) {
    for (const auto& entry : v.exclusive) {
      const std::filesystem::path joined = root / entry;
      if (!platform::text::is_valid_utf8(joined.native()))
        return std::unexpected(TrovError::FileSystem{
            fmt::format("variant `{}` exclusive pattern is not valid UTF-8: {}", v.name,
                        platform::text::to_utf8_lossy(joined.native()))});
      auto ok = platform::fs::expand_glob(
          joined.native(), {},
          [&](std::string match, bool regular_file) {
            if (regular_file) owners.claim(match, v.name);
          },
          [](const platform::fs::GlobEntryError&) {});
      if (!ok)
        return std::unexpected(TrovError::FileSystem{fmt::format(
            "variant `{}` invalid glob `{}`: {}", v.name, entry, ok.error().message())});
    }
  }
  std::erase_if(*files, [&](const auto& f) {
    auto owner = owners.owner_of(f);
    return owner && (!variant || *owner != *variant);
  });
  return files;
}

std::expected<Paths, TrovError> enumerate_dep_vhdl_files(const std::filesystem::path& dir,
                                                         const Dependency& dep) {
  Paths files;
  const Excludes exclude = internal::compile_excludes(dep.exclude);
  if (std::holds_alternative<GitSource>(dep.source.value)) {
    // The cache directory holds what `src` selected when the dependency was fetched.
    if (auto ok = find_vhdl_files_impl(dir, files, true); !ok)
      return std::unexpected(std::move(ok).error());
    std::erase_if(files, [&](const auto& f) { return internal::excluded(exclude, dir, f); });
  } else {
    // The patterns of neighbouring entries are expanded together, so that patterns under one
    // directory share one walk of it; the files come in the entries' order all the same.
    SrcGlobs globs;
    for (const auto& entry : dep.src) {
      const std::filesystem::path p = dir / entry;
      if (internal::is_directory(p)) {
        if (!platform::text::is_valid_utf8(p.native()))
          return std::unexpected(TrovError::FileSystem{"Invalid UTF-8 in dep src path"});
        const std::string middle = dep.recursive ? "/**/" : "/";
        for (const char* ext : {"*.vhd", "*.vhdl"})
          if (auto ok = globs.add(p.native() + middle + ext, p.native()); !ok)
            return std::unexpected(std::move(ok).error());
      } else if (internal::is_regular_file(p)) {
        if (!p.has_parent_path())
          return std::unexpected(TrovError::FileSystem{"dep src file has no parent"});
        const std::filesystem::path base = p.parent_path();
        globs.flush(exclude, files);
        if (is_vhdl_name(p.filename().native()) && !internal::excluded(exclude, base, p))
          files.push_back(p);
      } else {
        if (!platform::text::is_valid_utf8(p.native()))
          return std::unexpected(TrovError::FileSystem{"Invalid UTF-8 in dep src glob"});
        if (auto ok = globs.add(p.native(), dir.native()); !ok)
          return std::unexpected(std::move(ok).error());
      }
    }
    // A list that one walk alone gave is in order already.
    if (globs.flush(exclude, files)) return files;
  }
  sort_unique_paths(files);
  return files;
}

std::expected<std::vector<VhdlDepSource>, TrovError> vhdl_dependency_sources_ext(
    const std::filesystem::path& root, bool include_test_deps, bool skip_sim_only) {
  // One workspace directory still to be read. `confine` is the cache directory of the fetched
  // dependency it belongs to, if any: what its trov.toml declares must stay inside it.
  struct Visit {
    std::filesystem::path dir;
    bool with_test;
    std::optional<std::filesystem::path> confine;
  };
  std::vector<VhdlDepSource> out;
  // Directories are told apart by what they are, not by how they are reached: two workspaces that
  // name each other, or a path such as "hdl/..", are read once, and a dependency reached twice is
  // listed once.
  std::set<internal::DirIdentity> visited;
  std::set<std::tuple<std::string, internal::DirIdentity, std::string>> listed;
  std::vector<Visit> stack{{root, include_test_deps, std::nullopt}};
  // The root's lock serves every depth; it is read once, when the first git dependency needs it.
  std::optional<std::expected<LockFile, TrovError>> lock;
  bool in_order = true;

  while (!stack.empty()) {
    Visit visit = std::move(stack.back());
    stack.pop_back();
    const std::filesystem::path& dir = visit.dir;
    if (!visited.insert(internal::dir_identity(dir)).second) continue;
    auto config = load_workspace_config(dir);
    if (!config) continue;
    if (auto ok = check_declared_dependencies(*config, dir / "trov.toml", visit.with_test,
                                              visit.confine.has_value());
        !ok)
      return std::unexpected(std::move(ok).error());

    std::vector<std::pair<const std::string*, const Dependency*>> deps;
    for (const auto& [name, dep] : config->dependencies) deps.emplace_back(&name, &dep);
    if (visit.with_test)
      for (const auto& [name, dep] : config->test_dependencies) deps.emplace_back(&name, &dep);

    for (const auto& [name, dep] : deps) {
      if (skip_sim_only && dep->sim_only) continue;
      std::filesystem::path dep_dir;
      std::optional<std::filesystem::path> confine = visit.confine;
      if (std::holds_alternative<GitSource>(dep->source.value)) {
        if (!lock) lock = load_lock_file(root);
        if (!*lock) continue;
        auto entry = (*lock)->dependencies.find(*name);
        if (entry == (*lock)->dependencies.end()) continue;
        auto resolved = resolve_dep_path(entry->second.path);
        if (!resolved) return std::unexpected(std::move(resolved).error());
        dep_dir = std::move(*resolved);
        confine = dep_dir;
      } else {
        const std::filesystem::path given(std::get<PathSource>(dep->source.value).path);
        dep_dir = given.is_absolute() ? given : dir / given;
        // Inside a fetched dependency the text was checked; a link must not lead out either.
        if (visit.confine && internal::metadata_exists(dep_dir) &&
            !internal::inside_canonically(dep_dir, *visit.confine))
          return std::unexpected(TrovError::Config{
              fmt::format("Dependency '{}' declared in {} has path '{}', which leaves the "
                          "dependency that declares it",
                          *name, (dir / "trov.toml").string(), given.native())});
      }
      if (internal::is_regular_file(dep_dir / "trov.toml") &&
          platform::text::is_valid_utf8(dep_dir.native()))
        stack.push_back({dep_dir, false, confine});
      if (dep->src.empty()) continue;
      const std::string library = library_name(*name);
      if (!listed
               .emplace(library, internal::dir_identity(dep_dir),
                        selection_marker(dep->src, dep->exclude, dep->recursive, false))
               .second)
        continue;
      auto files = enumerate_dep_vhdl_files(dep_dir, *dep);
      if (!files) return std::unexpected(std::move(files).error());
      // Each dependency's files come sorted: the list is in order while libraries come in
      // increasing order.
      if (!files->empty()) {
        if (!out.empty() && !(out.back().library < library)) in_order = false;
        out.reserve(out.size() + files->size());
        for (auto& f : *files) out.push_back({library, std::move(f)});
      }
    }
  }
  if (!in_order)
    std::stable_sort(out.begin(), out.end(), [](const VhdlDepSource& a, const VhdlDepSource& b) {
      if (a.library != b.library) return a.library < b.library;
      return compare_paths(a.path, b.path) < 0;
    });
  return out;
}

}  // namespace trov_lib
