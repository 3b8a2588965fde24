// File: platform/fs/walk.cpp
#include "platform/fs/walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "platform/fs/beneath.hpp"
#include "platform/fs/gitignore.hpp"

namespace platform::fs {

namespace {

// Ignore files larger than this are taken as unreadable.
constexpr off_t kMaxIgnoreFile = 16 << 20;

// Reads one ignore file of a directory. Like other walkers we follow a link here (it is only read),
// but only a regular file is read, so a FIFO put in its place cannot stall the walk.
std::optional<IgnoreRules> read_ignore_file(int dir, const char* name) {
  const int raw = ::openat(dir, name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (raw < 0) return std::nullopt;
  Fd fd(raw);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxIgnoreFile) {
    return std::nullopt;
  }
  std::string text;
  char buffer[8192];
  while (true) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  auto rules = IgnoreRules::parse(text);
  if (rules.empty()) return std::nullopt;
  return rules;
}

struct Level {
  std::size_t prefix;  // length of the directory's relative path plus its '/', 0 at the root
  std::optional<IgnoreRules> ignore;
  std::optional<IgnoreRules> gitignore;
};

class Walker {
 public:
  Walker(const std::string& root, const WalkOptions& options,
         const std::function<bool(const WalkEntry&)>& visit)
      : root_(root), options_(options), visit_(visit) {}

  std::expected<void, WalkError> run(int root_dir) {
    // The root's descriptor may be a mere handle (O_PATH), and listing a shared descriptor would
    // share its position with other walks: the root is opened again, beneath itself, for listing.
    auto fd = open_dir_beneath(root_dir, "");
    if (!fd) return std::unexpected(WalkError{root_, fd.error()});
    std::string rel;
    return walk_dir(fd->get(), rel);
  }

 private:
  std::string full_path(const std::string& rel) const {
    if (rel.empty()) return root_;
    if (root_.ends_with('/')) return root_ + rel;
    return root_ + "/" + rel;
  }

  bool skipped_name(std::string_view name) const {
    return std::ranges::find(options_.skip_names, name) != options_.skip_names.end();
  }

  // Decides for `rel` (an entry of the innermost level's directory): the nearest `.ignore` with a
  // matching pattern decides, else the nearest `.gitignore`. A `.git` inside the tree changes
  // nothing: the tree's ignore files apply whether or not it, or a directory in it, is a
  // repository, so a `.gitignore` also reaches into a nested repository below it.
  bool ignored(std::string_view rel, bool is_dir) const {
    IgnoreMatch from_ignore = IgnoreMatch::None;
    IgnoreMatch from_gitignore = IgnoreMatch::None;
    for (auto it = levels_.rbegin(); it != levels_.rend(); ++it) {
      const std::string_view sub = rel.substr(it->prefix);
      if (from_ignore == IgnoreMatch::None && it->ignore) {
        from_ignore = it->ignore->match(sub, is_dir);
      }
      if (from_gitignore == IgnoreMatch::None && it->gitignore) {
        from_gitignore = it->gitignore->match(sub, is_dir);
      }
    }
    const IgnoreMatch decision = from_ignore != IgnoreMatch::None ? from_ignore : from_gitignore;
    return decision == IgnoreMatch::Ignore;
  }

  std::expected<void, WalkError> walk_dir(int dir, std::string& rel) {
    levels_.push_back(Level{
        .prefix = rel.empty() ? 0 : rel.size() + 1,
        .ignore = read_ignore_file(dir, ".ignore"),
        .gitignore = read_ignore_file(dir, ".gitignore"),
    });
    auto result = walk_entries(dir, rel);
    levels_.pop_back();
    return result;
  }

  std::expected<void, WalkError> walk_entries(int dir, std::string& rel) {
    auto listed = read_directory(dir);
    if (!listed) return std::unexpected(WalkError{full_path(rel), listed.error()});
    std::vector<std::pair<std::string, unsigned char>> entries;
    entries.reserve(listed->size());
    for (auto& e : *listed) entries.emplace_back(std::move(e.name), e.type);
    const std::size_t base = rel.size();
    for (auto& [name, dtype] : entries) {
      if (stopped_) return {};
      if (skipped_name(name)) continue;
      EntryType type;
      switch (dtype) {
        case DT_REG:
          type = EntryType::File;
          break;
        case DT_DIR:
          type = EntryType::Directory;
          break;
        case DT_LNK:
          type = EntryType::Symlink;
          break;
        case DT_UNKNOWN: {
          struct stat st;
          if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone
          type = S_ISREG(st.st_mode)   ? EntryType::File
                 : S_ISDIR(st.st_mode) ? EntryType::Directory
                 : S_ISLNK(st.st_mode) ? EntryType::Symlink
                                       : EntryType::Other;
          break;
        }
        default:
          type = EntryType::Other;
      }
      if (base != 0) rel += '/';
      rel += name;
      const bool is_dir = type == EntryType::Directory;
      if (!ignored(rel, is_dir)) {
        if (!visit_(WalkEntry{.path = rel, .name = name, .dir_fd = dir, .type = type})) {
          stopped_ = true;
        } else if (is_dir) {
          const int fd =
              ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
          if (fd < 0) {
            const auto err = last_error();
            // A directory replaced by something else since it was listed is simply not entered.
            if (err != std::errc::no_such_file_or_directory && err != std::errc::not_a_directory &&
                err != std::errc::too_many_symbolic_link_levels) {
              return std::unexpected(WalkError{full_path(rel), err});
            }
          } else {
            Fd sub(fd);
            if (auto r = walk_dir(sub.get(), rel); !r) return r;
          }
        }
      }
      rel.resize(base);
    }
    return {};
  }

  const std::string& root_;
  const WalkOptions& options_;
  const std::function<bool(const WalkEntry&)>& visit_;
  std::vector<Level> levels_;
  bool stopped_ = false;
};

}  // namespace

std::expected<void, WalkError> walk(int root_dir, const std::string& root,
                                    const WalkOptions& options,
                                    const std::function<bool(const WalkEntry&)>& visit) {
  return Walker(root, options, visit).run(root_dir);
}

std::expected<void, WalkError> walk(const std::string& root, const WalkOptions& options,
                                    const std::function<bool(const WalkEntry&)>& visit) {
  auto fd = open_directory(root);
  if (!fd) return std::unexpected(WalkError{root, fd.error()});
  return walk(fd->get(), root, options, visit);
}

}  // namespace platform::fs
