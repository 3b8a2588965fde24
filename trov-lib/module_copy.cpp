// File: trov-lib/module_copy.cpp
#include "trov-lib/module_copy.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <span>

#include "platform/base/error.hpp"
#include "platform/fs/beneath.hpp"
#include "platform/fs/glob.hpp"
#include "platform/text/rust_debug.hpp"
#include "platform/text/unicode.hpp"
#include "trov-lib/internal/walk.hpp"
#include "trov-lib/path_order.hpp"

namespace trov_lib {

namespace {

using platform::fs::Fd;
using platform::text::debug_quote;
using trov_core::TrovError;

std::string os(const std::error_code& ec) { return platform::system_error_text(ec); }

// `rel` is empty at the top of the tree, where adding the slash would turn the name into an
// absolute path.
std::string join(const std::string& rel, std::string_view name) {
  return rel.empty() ? std::string(name) : rel + "/" + std::string(name);
}

// The source and destination trees of one copy, each held open.
class Copier {
 public:
  // Both roots are held as descriptors and every later open starts from them. Inside the class the
  // stored paths serve only to word error messages.
  static std::expected<Copier, TrovError> open(const std::filesystem::path& source,
                                               const std::filesystem::path& dest, LinkFiles link) {
    auto src = platform::fs::open_directory(source.string());
    if (!src)
      return std::unexpected(TrovError::FileSystem{fmt::format(
          "Failed to read directory {}: {}", debug_quote(source.native()), os(src.error()))});
    auto dst = platform::fs::open_directory(dest.string());
    if (!dst)
      return std::unexpected(TrovError::FileSystem{fmt::format(
          "Failed to create directory {}: {}", debug_quote(dest.native()), os(dst.error()))});
    return Copier(source, dest, std::move(*src), std::move(*dst), link);
  }

  // What `rel` is once links inside the source are followed; nullopt for a link that leads
  // nowhere or out of the source.
  std::optional<struct stat> stat_in_source(const std::string& rel) const {
    // `O_PATH` gives a handle that `fstat` accepts without needing read permission on the file and
    // without waiting on a FIFO.
    auto fd = platform::fs::open_following_beneath(source_fd_.get(), rel, O_PATH);
    struct stat st;
    if (!fd || ::fstat(fd->get(), &st) != 0) return std::nullopt;
    return st;
  }

  // Copies the regular file `rel` of the source to `dest_rel` below the destination.
  std::expected<void, TrovError> copy_file(const std::string& rel, const std::string& dest_rel,
                                           std::string_view copy_failure) {
    const std::filesystem::path from = source_ / rel;
    const std::filesystem::path to = dest_ / dest_rel;
    const auto slash = dest_rel.rfind('/');
    // `hdl/core/a.vhd` splits into parent `hdl/core` and name `a.vhd`; a file at the top has an
    // empty parent, which stands for the destination root.
    const std::string parent = slash == std::string::npos ? "" : dest_rel.substr(0, slash);
    const std::string name = slash == std::string::npos ? dest_rel : dest_rel.substr(slash + 1);
    // Parents are created without following any link, so nothing lands outside the destination.
    // Files come directory by directory: the last parent stays open for the next file.
    if (!parent_fd_ || parent != parent_) {
      // The root only needs opening; deeper parents are made as needed, with a mode that the umask
      // narrows.
      auto dir = parent.empty() ? platform::fs::open_dir_beneath(dest_fd_.get(), "")
                                : platform::fs::make_dirs_beneath(dest_fd_.get(), parent, 0777);
      if (!dir)
        return std::unexpected(TrovError::FileSystem{
            fmt::format("Failed to create directory {}: {}", debug_quote(to.parent_path().native()),
                        os(dir.error()))});
      // Replaced together and only after success, so the descriptor and the name it is remembered
      // by always match.
      parent_fd_ = std::move(*dir);
      parent_ = parent;
    }
    const Fd* dir = &parent_fd_;
    // `copy_failure` picks the wording: "tree" names both source and target, any other value names
    // the source only.
    auto fail = [&](const std::error_code& ec) {
      const std::string what =
          copy_failure == "tree"
              ? fmt::format("Failed to copy {} to {}", debug_quote(from.native()),
                            debug_quote(to.native()))
              : fmt::format("Failed to copy file {}", debug_quote(from.native()));
      return std::unexpected(TrovError::FileSystem{fmt::format("{}: {}", what, os(ec))});
    };
    // Without `O_NONBLOCK`, opening a FIFO would wait for a writer. The type is then checked on
    // the open descriptor, so a name that changed since it was listed cannot pass for a regular
    // file.
    auto in = platform::fs::open_following_beneath(source_fd_.get(), rel, O_RDONLY | O_NONBLOCK);
    if (!in) return fail(in.error());
    struct stat st;
    if (::fstat(in->get(), &st) != 0) return fail(platform::fs::last_error());
    if (!S_ISREG(st.st_mode)) return fail(std::make_error_code(std::errc::invalid_argument));
    // The very file opened (whatever link inside the source led to it) gets the target's name.
    if (link_ == LinkFiles::Yes && S_ISREG(st.st_mode) &&
        ::linkat(AT_FDCWD, fmt::format("/proc/self/fd/{}", in->get()).c_str(), dir->get(),
                 name.c_str(), AT_SYMLINK_FOLLOW) == 0)
      return {};
    // Also reached when the hard link could not be made; that error is dropped because a copy
    // serves as well. The file starts out private to its owner and gets its final name last, once
    // contents and mode are complete, so a half-written file never stands under `name`.
    auto out = platform::fs::NewFile::create(dir->get(), 0600);
    if (!out) return fail(out.error());
    std::byte buffer[65536];
    // Ends on a read of zero bytes, not on a short one. With full reads, 100000 bytes arrive as
    // 65536, then 34464, then 0.
    for (;;) {
      auto n = platform::fs::read_some(in->get(), buffer);
      if (!n) return fail(n.error());
      if (*n == 0) break;
      if (auto ok = platform::fs::write_all(out->fd(), std::span(buffer, *n)); !ok)
        return fail(ok.error());
    }
    // The mask drops the file type and keeps the permission, set-id and sticky bits: 0100755
    // becomes 0755. Unlike a mode given at creation, `fchmod` is not narrowed by the umask.
    if (::fchmod(out->fd(), st.st_mode & 07777) != 0) return fail(platform::fs::last_error());
    if (auto ok = out->place(name, platform::fs::NewFile::Replace::Yes); !ok)
      return fail(ok.error());
    return {};
  }

  // The whole-tree walk of the directory `rel` of the source.
  std::expected<void, TrovError> walk(const std::string& rel,
                                      const std::vector<platform::fs::GlobPattern>& exclude) {
    // Joining an empty `rel` would add a trailing slash to the path shown in messages.
    const std::filesystem::path here = rel.empty() ? source_ : source_ / rel;
    auto fd = platform::fs::open_following_beneath(source_fd_.get(), rel, O_RDONLY | O_DIRECTORY);
    if (!fd)
      return std::unexpected(TrovError::FileSystem{fmt::format(
          "Failed to read directory {}: {}", debug_quote(here.native()), os(fd.error()))});
    struct stat self;
    if (::fstat(fd->get(), &self) == 0) {
      // Device and inode identify a directory whatever path led to it. With a link `a/up` to the
      // source root, the root's pair is already in the chain when `a/up` is opened, so that branch
      // ends quietly. A link to a directory that is not above it is copied as a second tree.
      const std::pair<dev_t, ino_t> id{self.st_dev, self.st_ino};
      // A directory reached again below itself through a link: copying it again would never end.
      if (std::find(chain_.begin(), chain_.end(), id) != chain_.end()) return {};
      chain_.push_back(id);
    } else {
      // Keeps one chain element per level, so that the `pop_back` calls below stay balanced.
      chain_.push_back({0, 0});
    }
    auto entries = platform::fs::read_directory(fd->get());
    if (!entries) {
      chain_.pop_back();
      return std::unexpected(TrovError::FileSystem{
          fmt::format("Failed to read directory entry: {}", os(entries.error()))});
    }
    std::expected<void, TrovError> result;
    for (const auto& entry : *entries) {
      // Applies at every depth and to files too, since a submodule's checkout has a `.git` file in
      // place of a directory.
      if (entry.name == ".git") continue;
      const std::string child = join(rel, entry.name);
      // The base is empty because `child` is already relative to the source. Skipping a directory
      // here means it is never opened.
      if (internal::excluded(exclude, "", child)) continue;
      // What the listing says is enough for plain entries; a link is looked at through.
      mode_t mode = entry.type == DT_DIR ? S_IFDIR : entry.type == DT_REG ? S_IFREG : 0;
      // Zero stands for everything the listing does not settle: links, special files, and entries
      // on file systems that report no type. A link that cannot be followed inside the source is
      // then skipped without an error.
      if (mode == 0) {
        auto st = stat_in_source(child);
        if (!st) continue;
        mode = st->st_mode;
      }
      // Anything that is neither directory nor regular file, such as a socket or device, matches
      // no branch and is left out.
      if (S_ISDIR(mode)) {
        result = walk(child, exclude);
      } else if (S_ISREG(mode)) {
        result = copy_file(child, child, "tree");
      }
      // Leaves the loop instead of returning, so that the chain is popped on failure as well.
      if (!result) break;
    }
    chain_.pop_back();
    return result;
  }

  const std::filesystem::path& source() const { return source_; }

 private:
  Copier(std::filesystem::path source, std::filesystem::path dest, Fd source_fd, Fd dest_fd,
         LinkFiles link)
      : source_(std::move(source)),
        dest_(std::move(dest)),
        source_fd_(std::move(source_fd)),
        dest_fd_(std::move(dest_fd)),
        link_(link) {}

  std::filesystem::path source_;
  std::filesystem::path dest_;
  Fd source_fd_;
  Fd dest_fd_;
  // Works as a stack: the directories from the source root down to the one being walked, not every
  // directory seen.
  std::vector<std::pair<dev_t, ino_t>> chain_;
  LinkFiles link_;
  // The destination directory of the last file copied, held open.
  std::string parent_;
  // Tested as well as `parent_`, because before the first copy `parent_` is empty, which is also
  // the parent of a top-level file.
  Fd parent_fd_;
};

// The entry without "." components and repeated slashes: "./hdl/*.vhd" selects what
// "hdl/*.vhd" does. An entry that is nothing else names the checkout itself.
std::string without_dot_components(std::string_view entry) {
  std::string out;
  // A leading slash is kept, so an absolute entry does not turn into a relative one.
  if (entry.starts_with('/')) out = "/";
  std::size_t at = 0;
  // `./hdl//a.vhd` splits into `.`, `hdl`, an empty part and `a.vhd`, and comes out as
  // `hdl/a.vhd`. After the last part `at` is one past the size, which ends the loop.
  while (at <= entry.size()) {
    const std::size_t slash = std::min(entry.find('/', at), entry.size());
    const std::string_view part = entry.substr(at, slash - at);
    if (!part.empty() && part != ".") {
      if (!out.empty() && out.back() != '/') out += '/';
      out += part;
    }
    at = slash + 1;
  }
  return out.empty() ? std::string(".") : out;
}

// Compares whole components, so `a..b.vhd` is accepted while `a/../b` is refused, even though it
// would end up inside.
bool escapes(std::string_view entry) {
  if (entry.starts_with('/')) return true;
  const std::filesystem::path p(entry);
  return std::any_of(p.begin(), p.end(), [](const auto& c) { return c == ".."; });
}

}  // namespace

std::expected<void, TrovError> copy_module_tree(const std::filesystem::path& source,
                                                const std::filesystem::path& dest,
                                                const std::vector<std::string>& exclude,
                                                LinkFiles link) {
  auto copier = Copier::open(source, dest, link);
  if (!copier) return std::unexpected(std::move(copier).error());
  return copier->walk("", internal::compile_excludes(exclude));
}

std::expected<void, TrovError> copy_vhdl_files_glob(
    const std::filesystem::path& source, std::string_view entry, const std::filesystem::path& dest,
    bool recursive, const std::vector<std::string>& exclude, LinkFiles link) {
  // A fetched dependency names its own files only; an entry that could reach outside its checkout
  // is refused before anything is read.
  if (escapes(entry))
    return std::unexpected(
        TrovError::FileSystem{fmt::format("src entry '{}' is outside the dependency", entry)});
  auto copier = Copier::open(source, dest, link);
  if (!copier) return std::unexpected(std::move(copier).error());
  const auto patterns = internal::compile_excludes(exclude);
  const std::string normalized = without_dot_components(entry);
  // For the checkout itself the path stays free of a trailing `.`, as it becomes both the
  // pattern's prefix and the base of relative names.
  const std::filesystem::path joined = normalized == "." ? source : source / normalized;
  const std::string rel_entry = normalized == "." ? std::string() : normalized;

  std::vector<std::string> globs;
  std::filesystem::path base = source;
  // A link that leads out of the source gives nothing here, so such an entry is handled as a
  // pattern.
  auto st = copier->stat_in_source(rel_entry);
  if (st && S_ISDIR(st->st_mode)) {
    if (!platform::text::is_valid_utf8(joined.native()))
      return std::unexpected(TrovError::FileSystem{"Invalid UTF-8 in path"});
    const std::string middle = recursive ? "/**/" : "/";
    globs = {joined.native() + middle + "*.vhd", joined.native() + middle + "*.vhdl"};
    base = joined;
  } else if (st && S_ISREG(st->st_mode)) {
    if (!platform::text::is_valid_utf8(joined.native()))
      return std::unexpected(TrovError::FileSystem{"Invalid UTF-8 in path"});
    if (!joined.has_parent_path())
      return std::unexpected(TrovError::FileSystem{"File has no parent directory"});
    globs = {joined.native()};
    base = joined.parent_path();
  } else {
    if (!platform::text::is_valid_utf8(joined.native()))
      return std::unexpected(TrovError::FileSystem{"Invalid UTF-8 in glob pattern path"});
    globs = {joined.native()};
  }

  std::size_t copied = 0;
  platform::fs::GlobListings listings;
  for (const auto& pattern : globs) {
    // All matches of a pattern are gathered before any is copied, so an unreadable entry stops
    // that pattern before its first file. Files from an earlier pattern are already in place by
    // then.
    std::vector<std::string> matches;  // the regular files matched, links followed inside
    std::optional<platform::fs::GlobEntryError> unreadable;
    auto ok = platform::fs::expand_glob(
        pattern, {.confine_to = source.native(), .listings = &listings},
        [&](std::string path, bool regular_file) {
          if (regular_file) matches.push_back(std::move(path));
        },
        [&](const platform::fs::GlobEntryError& e) {
          if (!unreadable) unreadable = e;
        });
    if (!ok)
      return std::unexpected(TrovError::FileSystem{
          fmt::format("Invalid glob pattern '{}': {}", pattern, ok.error().message())});
    if (unreadable)
      return std::unexpected(TrovError::FileSystem{
          fmt::format("Error reading glob entry: attempting to read `{}` resulted in an error: {}",
                      unreadable->path(), os(unreadable->code()))});
    for (const auto& match : matches) {
      const std::filesystem::path path(match);
      if (!internal::has_extension(path.filename().native(), {"vhd", "vhdl"})) continue;
      const std::string rel = relative_text(base, path);
      // An unchanged path means that `base` was not a prefix of it, so there is no relative place
      // to copy it to.
      if (rel == path.native())
        return std::unexpected(TrovError::FileSystem{fmt::format(
            "Failed to compute relative path for {}: prefix not found", debug_quote(match))});
      if (internal::excluded(patterns, base, path)) continue;
      // The file is opened by its path from `source`, which the copier holds open, but written
      // under its path from `base`.
      if (auto done = copier->copy_file(relative_text(source, path), rel, "file"); !done)
        return std::unexpected(std::move(done).error());
      ++copied;
    }
  }
  // Excluded files are not counted, so an entry whose matches are all excluded fails as well.
  if (copied == 0)
    return std::unexpected(
        TrovError::Dependency{fmt::format("No VHDL files matched pattern '{}'", entry)});
  return {};
}

std::expected<void, TrovError> copy_top_file(const std::filesystem::path& source,
                                             const std::string& name,
                                             const std::filesystem::path& dest, LinkFiles link) {
  auto copier = Copier::open(source, dest, link);
  if (!copier) return std::unexpected(std::move(copier).error());
  auto st = copier->stat_in_source(name);
  // A missing file, a directory and a link leading out of the source all count as nothing to copy,
  // which is a success.
  if (!st || !S_ISREG(st->st_mode)) return {};
  return copier->copy_file(name, name, "tree");
}

}  // namespace trov_lib
