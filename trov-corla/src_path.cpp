// File: trov-corla/src_path.cpp
#include "trov-corla/src_path.hpp"

#include <fmt/format.h>

#include <system_error>
#include <utility>

namespace trov_corla::src_path {

namespace fs = std::filesystem;

// Turns the path word of an import into an existing file. The first character of the text picks
// the form, the form gives one candidate path, and the resolver then probes the file system around
// that candidate, handing back the last path it tried when nothing is there. Dependency roots live
// in a map that must be filled through the with_dep builders before an `@name` path can resolve.
// File probes take an error_code, so a failed lookup ends as a returned error and not as a
// filesystem exception.
ClassifiedPath classify(std::string_view path) {
  if (path.starts_with('@')) {
    std::string_view rest = path.substr(1);
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) return {ClassifiedPath::Dependency{std::string(rest), ""}};
    return {ClassifiedPath::Dependency{std::string(rest.substr(0, slash)),
                                       std::string(rest.substr(slash + 1))}};
  }
  if (path.starts_with('/')) return {ClassifiedPath::Absolute{}};
  return {ClassifiedPath::Relative{}};
}

std::string ResolveError::message() const {
  if (const auto* e = get<NotFound>())
    return fmt::format("imported file does not exist: {}", e->path.string());
  // NotFound has returned above, so the other alternative must be held here; with a third one in
  // the variant, std::get could throw.
  const auto& e = std::get<UnknownDependency>(node);
  // The slash is put back only for a non-empty rel, so `@nope/` is shown as `@nope` and rel `x` as
  // `@nope/x`.
  const std::string tail = e.rel.empty() ? std::string() : "/" + e.rel;
  return fmt::format(
      "unknown dependency `{}` in `src @{}{}`; add a `[dependencies.{}]` entry to your workspace's "
      "trov.toml or run `trov add` to fetch it",
      e.name, e.name, tail, e.name);
}

Resolver Resolver::with_dep(std::string name, fs::path root) const& {
  Resolver copy = *this;
  // The move selects the && overload. Passing the copy as an lvalue would call this same overload
  // again without end.
  return std::move(copy).with_dep(std::move(name), std::move(root));
}

Resolver Resolver::with_dep(std::string name, fs::path root) && {
  deps_.insert_or_assign(std::move(name), std::move(root));
  return std::move(*this);
}

Resolver Resolver::with_dep_if_absent(std::string name, fs::path root) const& {
  Resolver copy = *this;
  return std::move(copy).with_dep_if_absent(std::move(name), std::move(root));
}

Resolver Resolver::with_dep_if_absent(std::string name, fs::path root) && {
  // try_emplace leaves an existing root alone, where insert_or_assign above overwrites it.
  deps_.try_emplace(std::move(name), std::move(root));
  return std::move(*this);
}

namespace {

// "lib/" names the same file as "lib": drop trailing separators so that the last component (and
// its extension) is the name before them, not an empty one.
fs::path without_trailing_separators(const fs::path& p) {
  // The loop keeps the last character, so `/` stays `/` while `lib/pkg//` becomes `lib/pkg`.
  std::string text = p.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return fs::path(std::move(text));
}

// Whether the file's metadata can be read (following symbolic links).
bool metadata_readable(const fs::path& p) {
  std::error_code ec;
  (void)fs::status(p, ec);
  return !ec;
}

bool directory(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

fs::path canonical_or_as_is(const fs::path& p) {
  std::error_code ec;
  fs::path canonical = fs::canonical(p, ec);
  // On failure canonical is empty, so the path is returned as it came.
  return ec ? p : canonical;
}

}  // namespace

std::expected<fs::path, ResolveError> Resolver::resolve(const fs::path& importing_dir,
                                                        std::string_view path) const {
  const ClassifiedPath classified = classify(path);
  fs::path candidate;
  if (const auto* dep = classified.get<ClassifiedPath::Dependency>()) {
    const auto found = deps_.find(dep->name);
    if (found == deps_.end()) {
      return std::unexpected(ResolveError{ResolveError::UnknownDependency{dep->name, dep->rel}});
    }
    // `@flat` becomes `module` under its root and then takes the same extension and directory
    // steps as other paths.
    candidate = found->second / (dep->rel.empty() ? std::string("module") : dep->rel);
  } else if (classified.get<ClassifiedPath::Absolute>() != nullptr) {
    candidate = fs::path(path);
  } else {
    candidate = importing_dir / fs::path(path);
  }

  const fs::path named = without_trailing_separators(candidate);
  if (named.has_extension()) {
    if (metadata_readable(candidate)) return canonical_or_as_is(candidate);
    return std::unexpected(ResolveError{ResolveError::NotFound{candidate}});
  }

  fs::path with_extension = named;
  with_extension += ".corla";
  if (metadata_readable(with_extension)) return canonical_or_as_is(with_extension);
  // Tried second, so `lib/pkg.corla` wins over `lib/pkg/module.corla` when both exist.
  if (directory(candidate)) {
    fs::path module = candidate / "module.corla";
    if (metadata_readable(module)) return canonical_or_as_is(module);
    return std::unexpected(ResolveError{ResolveError::NotFound{std::move(module)}});
  }
  return std::unexpected(ResolveError{ResolveError::NotFound{std::move(with_extension)}});
}

}  // namespace trov_corla::src_path
