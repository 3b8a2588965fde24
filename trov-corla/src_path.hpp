// File: trov-corla/src_path.hpp
// Resolution of the path word of a `src` import to a file: relative to the importing file's
// directory, absolute, or inside a named dependency (`@name/rel`).
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <variant>

#include "platform/base/error.hpp"

namespace trov_corla::src_path {

/// What a `src` path text is, decided by its first character only.
struct ClassifiedPath {
  /// `@name/rel`: `rel` is empty for `@name` and `@name/`.
  struct Dependency {
    std::string name;
    std::string rel;
    friend bool operator==(const Dependency&, const Dependency&) = default;
  };
  /// Starts with `/`.
  struct Absolute {
    friend bool operator==(const Absolute&, const Absolute&) = default;
  };
  /// Anything else, the empty text included.
  struct Relative {
    friend bool operator==(const Relative&, const Relative&) = default;
  };
  using Node = std::variant<Dependency, Absolute, Relative>;

  Node node;

  template <class T>
  const T* get() const {
    return std::get_if<T>(&node);
  }
  friend bool operator==(const ClassifiedPath&, const ClassifiedPath&) = default;
};

/// Classifies a `src` path text.
ClassifiedPath classify(std::string_view path);

/// Why a `src` path did not resolve.
struct ResolveError {
  /// No file at the candidate; `path` is the last candidate tried.
  struct NotFound {
    std::filesystem::path path;
    friend bool operator==(const NotFound&, const NotFound&) = default;
  };
  /// `@name/...` with no dependency of that name.
  struct UnknownDependency {
    std::string name;
    std::string rel;
    friend bool operator==(const UnknownDependency&, const UnknownDependency&) = default;
  };
  using Node = std::variant<NotFound, UnknownDependency>;

  Node node;

  template <class T>
  const T* get() const {
    return std::get_if<T>(&node);
  }
  /// The error's text, shown to the user.
  std::string message() const;
  /// None: the text says everything.
  const platform::Cause* cause() const { return nullptr; }
  friend bool operator==(const ResolveError&, const ResolveError&) = default;
};

/// The import resolver: dependency names and their root directories. Cheap to copy.
class Resolver {
 public:
  /// A resolver with no dependencies.
  Resolver() = default;

  /// This resolver with `name` mapped to `root`, replacing an earlier root of that name.
  Resolver with_dep(std::string name, std::filesystem::path root) const&;
  Resolver with_dep(std::string name, std::filesystem::path root) &&;
  /// This resolver with `name` mapped to `root` only when `name` is not mapped yet.
  Resolver with_dep_if_absent(std::string name, std::filesystem::path root) const&;
  Resolver with_dep_if_absent(std::string name, std::filesystem::path root) &&;

  /// Resolves `path` as written in a `src` statement of a file in `importing_dir` to an existing
  /// file, made canonical when possible. Reads file metadata only.
  ///
  /// A path with an extension must exist as written. A path without one is tried with `.corla`
  /// added, then, when it names a directory, as `module.corla` inside it. `@name` alone (or
  /// `@name/`) stands for `module` under the dependency's root.
  std::expected<std::filesystem::path, ResolveError> resolve(
      const std::filesystem::path& importing_dir, std::string_view path) const;

  const std::map<std::string, std::filesystem::path>& deps() const { return deps_; }

 private:
  std::map<std::string, std::filesystem::path> deps_;
};

}  // namespace trov_corla::src_path
