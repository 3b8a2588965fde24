// File: platform/fs/walk.hpp
// A directory walk that honours the `.ignore` and `.gitignore` files inside the tree (without
// needing a git repository) and never follows symbolic links. For a tree without `.git`
// directories it yields the entries that `rg --files --hidden --no-require-git --no-ignore-parent
// --no-ignore-global --no-ignore-exclude` would walk: ignore files above the root, global excludes
// and `.git/info/exclude` are not read. A `.git` directory changes nothing: unlike ripgrep 13, the
// walk lets a `.gitignore` reach into a nested repository below it, because the tree's ignore
// files apply whether or not any part of it is a repository.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/base/error.hpp"

namespace platform::fs {

/// The failure of a walk: the directory that could not be opened or listed, and why.
class WalkError {
 public:
  WalkError(std::string path, std::error_code error) : path_(std::move(path)), system_(error) {}

  /// The directory or file the walk could not open or list.
  const std::string& path() const { return path_; }
  /// The operating-system error.
  std::error_code code() const { return *system_.get_if<std::error_code>(); }
  /// "{path}"; the operating-system error is its cause.
  std::string message() const { return path_; }
  const platform::Cause* cause() const { return &system_; }

 private:
  std::string path_;
  platform::Cause system_;
};

enum class EntryType : std::uint8_t { File, Directory, Symlink, Other };

/// One entry below the root, as the walk reaches it.
struct WalkEntry {
  std::string_view path;  // relative to the root, components joined by '/'
  std::string_view name;  // the last component
  int dir_fd;             // the open directory that holds the entry
  EntryType type;         // the entry's own type; links are not followed
};

struct WalkOptions {
  /// Entries below the root with one of these names are left out, directories with all they hold.
  std::vector<std::string> skip_names;
};

/// Visits every entry below the open directory `root_dir` that no ignore file excludes, parents
/// before their children; an ignored directory is not entered. `visit` answers false to end the
/// walk early (the walk then answers success). Nothing is resolved by path: the walk starts from
/// the descriptor (which may be opened with O_PATH) and follows no link below it. `root` names the
/// root in errors only. Ignore files that cannot be read, and patterns that cannot be compiled, are
/// passed over.
std::expected<void, WalkError> walk(int root_dir, const std::string& root,
                                    const WalkOptions& options,
                                    const std::function<bool(const WalkEntry&)>& visit);

/// The same, opening the root by its path first (following links).
std::expected<void, WalkError> walk(const std::string& root, const WalkOptions& options,
                                    const std::function<bool(const WalkEntry&)>& visit);

}  // namespace platform::fs
