// File: trov-lib/internal/walk.cpp
#include "trov-lib/internal/walk.hpp"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "platform/base/error.hpp"
#include "platform/text/unicode.hpp"
#include "trov-lib/path_order.hpp"

namespace trov_lib::internal {

namespace {

using DirId = std::pair<dev_t, ino_t>;

// Carries one walk's settings and the directories it is currently inside. `walk` calls itself for
// each subdirectory, adds the directory to `chain_` on entry and takes it off on the way out, so a
// directory is compared with its ancestors only: one reached through two separate links is walked
// twice.
class Walker {
 public:
  Walker(bool recursive, const FileVisitor& visit, const SkipFilter& skip)
      : recursive_(recursive), visit_(visit), skip_(skip) {}

  // Each level keeps its directory stream open while it walks below, so a deep tree uses one
  // descriptor per level.
  std::expected<void, WalkFailure> walk(const std::filesystem::path& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return fail(WalkFailure::Kind::List, dir);
    struct stat st;
    if (::fstat(::dirfd(d), &st) == 0) {
      // Device and inode identify a directory whatever path led to it. If `a/b/up` links to `a`,
      // opening it gives the pair already stored for `a`.
      const DirId id{st.st_dev, st.st_ino};
      // Reached again through a link below itself: walking it again would never end.
      if (std::find(chain_.begin(), chain_.end(), id) != chain_.end()) {
        ::closedir(d);
        // A loop counts as success, so the parent goes on with its next entry. Nothing was pushed
        // yet, so nothing is popped.
        return {};
      }
      chain_.push_back(id);
    } else {
      // A placeholder, so that the `pop_back` at the end still removes this level's entry and not
      // the parent's.
      chain_.push_back({0, 0});
    }
    std::expected<void, WalkFailure> result;
    for (;;) {
      // `readdir` returns null both at the end and on error, and only errno tells them apart. It
      // is cleared each time round because the visitor or a nested walk may have left a value in
      // it.
      errno = 0;
      const dirent* e = ::readdir(d);
      if (e == nullptr) {
        if (errno != 0) result = fail(WalkFailure::Kind::Entry, dir);
        break;
      }
      // Points into the stream's own buffer, which the next `readdir` may overwrite; a visitor
      // that keeps the name must copy it.
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      // Asked before the type is known, so a skipped directory is not entered either.
      if (skip_ && skip_(name)) continue;
      std::filesystem::path path = dir / name;
      bool directory = e->d_type == DT_DIR;
      // For a link the entry type describes the link, so the target is looked up. A dangling link
      // is no directory and goes to `visit_`.
      if (e->d_type == DT_LNK || e->d_type == DT_UNKNOWN) directory = internal::is_directory(path);
      if (directory) {
        if (!recursive_) continue;
        result = walk(path);
        // Leaves the loop instead of returning, so that this level still closes its stream and
        // pops its entry before passing the failure up.
        if (!result) break;
        continue;
      }
      visit_(path, name);
    }
    ::closedir(d);
    chain_.pop_back();
    return result;
  }

 private:
  static std::unexpected<WalkFailure> fail(WalkFailure::Kind kind,
                                           const std::filesystem::path& dir) {
    return std::unexpected(WalkFailure{kind, dir, std::error_code(errno, std::generic_category())});
  }

  bool recursive_;
  // The callbacks are held by reference and must outlive the walker; `walk_files` uses it within a
  // single call.
  const FileVisitor& visit_;
  const SkipFilter& skip_;
  // The directories being walked, outermost first, the current one last.
  std::vector<DirId> chain_;
};

}  // namespace

std::vector<platform::fs::GlobPattern> compile_excludes(const std::vector<std::string>& patterns) {
  std::vector<platform::fs::GlobPattern> out;
  // A dropped pattern leaves no gap, so positions in the result need not match those in
  // `patterns`.
  for (const auto& text : patterns)
    if (auto pattern = platform::fs::GlobPattern::compile(text)) out.push_back(std::move(*pattern));
  return out;
}

namespace {

bool any_matches(const std::vector<platform::fs::GlobPattern>& patterns, std::string_view rel) {
  // ASCII needs no decoding, which is most paths.
  if (std::all_of(rel.begin(), rel.end(), [](char c) { return (c & 0x80) == 0; }))
    return std::any_of(patterns.begin(), patterns.end(),
                       [&](const auto& p) { return p.matches(rel); });
  const std::string text = platform::text::to_utf8_lossy(rel);
  return std::any_of(patterns.begin(), patterns.end(),
                     [&](const auto& p) { return p.matches(text); });
}

}  // namespace

bool excluded(const std::vector<platform::fs::GlobPattern>& patterns,
              const std::filesystem::path& base, const std::filesystem::path& path) {
  if (patterns.empty()) return false;
  return any_matches(patterns, relative_text(base, path));
}

bool excluded_text(const std::vector<platform::fs::GlobPattern>& patterns, std::string_view base,
                   std::string_view path) {
  if (patterns.empty()) return false;
  // `plain_relative_text` may give no answer; `relative_text` then settles it, as in `excluded`.
  if (auto rel = plain_relative_text(base, path)) return any_matches(patterns, *rel);
  return any_matches(patterns, relative_text(base, path));
}

trov_core::TrovError discovery_error(const WalkFailure& failure) {
  const std::string os = platform::system_error_text(failure.error);
  if (failure.kind == WalkFailure::Kind::List)
    return trov_core::TrovError::FileSystem{fmt::format("Failed to read directory: {}", os)};
  return trov_core::TrovError::FileSystem{fmt::format("Failed to read directory entry: {}", os)};
}

bool has_extension(std::string_view name, std::initializer_list<std::string_view> extensions) {
  const auto dot = name.rfind('.');
  // "a.tar.gz" gives "gz" and ".vho" gives nothing. A name ending in '.' has an empty extension,
  // which matches only if the list holds an empty text.
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view ext = name.substr(dot + 1);
  return std::find(extensions.begin(), extensions.end(), ext) != extensions.end();
}

// Also false when `stat` fails, so the caller cannot tell a missing path from one of another type.
bool is_directory(const std::filesystem::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_regular_file(const std::filesystem::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::expected<void, WalkFailure> walk_files(const std::filesystem::path& dir, bool recursive,
                                            const FileVisitor& visit, const SkipFilter& skip) {
  return Walker(recursive, visit, skip).walk(dir);
}

}  // namespace trov_lib::internal
