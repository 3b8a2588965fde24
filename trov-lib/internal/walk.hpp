// File: trov-lib/internal/walk.hpp
// The directory walk behind source, constraint and module discovery: listing order, symbolic
// links followed, and a directory that is its own ancestor (a link loop) not entered again.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/fs/glob.hpp"
#include "trov-core/error.hpp"

namespace trov_lib::internal {

/// The `exclude` patterns that compile, in list order; the others are dropped without a word.
std::vector<platform::fs::GlobPattern> compile_excludes(const std::vector<std::string>& patterns);

/// Whether an exclusion pattern matches `path`'s text relative to `base` (the whole path when it
/// does not lie under `base`), invalid UTF-8 replaced.
bool excluded(const std::vector<platform::fs::GlobPattern>& patterns,
              const std::filesystem::path& base, const std::filesystem::path& path);

/// `excluded` on texts, which needs no path objects in the common case; safe to call on several
/// threads at once.
bool excluded_text(const std::vector<platform::fs::GlobPattern>& patterns, std::string_view base,
                   std::string_view path);

/// Whether the part of `name` after its last '.' is one of `extensions` (byte for byte); a name
/// whose only '.' is its first character has no extension.
bool has_extension(std::string_view name, std::initializer_list<std::string_view> extensions);

/// Whether `path` is a directory, following symbolic links.
bool is_directory(const std::filesystem::path& path);
/// Whether `path` is a regular file, following symbolic links.
bool is_regular_file(const std::filesystem::path& path);

/// Where a walk failed: listing a directory, or reading one of its entries.
struct WalkFailure {
  enum class Kind : bool { List, Entry };
  Kind kind;
  std::filesystem::path dir;
  std::error_code error;
};

/// The discovery error for a failed walk: FileSystem "Failed to read directory: <os error>" or
/// "Failed to read directory entry: <os error>".
trov_core::TrovError discovery_error(const WalkFailure& failure);

/// What the walk does with one entry that is not a directory.
using FileVisitor = std::function<void(const std::filesystem::path& path, std::string_view name)>;
/// Whether to pass an entry over entirely, whatever it is.
using SkipFilter = std::function<bool(std::string_view name)>;

/// Visits the entries of `dir` in listing order; a directory (links followed) is walked at once
/// when `recursive`, depth first, unless it is one of its own ancestors; everything else goes to
/// `visit`. The first directory that cannot be listed, or entry that cannot be read, ends the walk.
std::expected<void, WalkFailure> walk_files(const std::filesystem::path& dir, bool recursive,
                                            const FileVisitor& visit,
                                            const SkipFilter& skip = nullptr);

}  // namespace trov_lib::internal
