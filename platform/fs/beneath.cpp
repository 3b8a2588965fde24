// File: platform/fs/beneath.cpp
#include "platform/fs/beneath.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <random>
#include <vector>

#include "platform/text/unicode.hpp"

namespace platform::fs {
namespace {

std::unexpected<std::error_code> fail() { return std::unexpected(last_error()); }
std::unexpected<std::error_code> fail(int err) {
  return std::unexpected(std::error_code(err, std::system_category()));
}

// Makes the open call `open` (a descriptor, or -1 with errno) again for as long as a signal
// interrupts it.
template <class Open>
int uninterrupted(Open open) {
  int fd;
  do {
    fd = open();
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// openat2 with `how`, made again for as long as a race asks: every openat2 of this file goes
// through here (openat and open, which resolve nothing beneath a root, answer EAGAIN only for a
// lease, and are made again only when interrupted). EAGAIN has two causes. A rename or a mount
// anywhere on the machine that raced the resolution of a ".." (or a link's target) beneath the
// root: the kernel could not prove the path stayed beneath it and asks to be called again, and
// passing that on would make a file that is there look absent to a caller that never renamed
// anything. And, with O_NONBLOCK, a regular file under another process's write lease: that one is
// an answer, as waiting would hold the caller until the lease is broken (up to the kernel's
// lease-break-time). The two are told apart by resolving the path as a handle (O_PATH, which no
// lease concerns, so that its EAGAIN is always a race) and opening the handle through /proc with
// the flags asked for; without /proc, every EAGAIN is taken for a race.
int openat2_retrying(int dir, const char* path, const open_how& how) {
  auto call = [&](const open_how& with) {
    return uninterrupted(
        [&] { return static_cast<int>(::syscall(SYS_openat2, dir, path, &with, sizeof with)); });
  };
  auto until_no_race = [&](const open_how& with) {
    int fd;
    do {
      fd = call(with);
    } while (fd < 0 && errno == EAGAIN);
    return fd;
  };
  const int fd = call(how);
  if (fd >= 0 || errno != EAGAIN) return fd;
  if ((how.flags & O_PATH) != 0) return until_no_race(how);
  open_how as_handle = how;
  as_handle.flags = O_PATH | O_CLOEXEC | (how.flags & O_DIRECTORY);
  const int handle = until_no_race(as_handle);
  if (handle < 0) return handle;
  // The handle is beneath the root; /proc's link to it leads nowhere else (O_NOFOLLOW would refuse
  // that link itself).
  const std::string proc = "/proc/self/fd/" + std::to_string(handle);
  const int reopened = uninterrupted([&] {
    return ::open(proc.c_str(), static_cast<int>(how.flags & ~std::uint64_t{O_NOFOLLOW}));
  });
  const int err = errno;
  ::close(handle);
  if (reopened >= 0 || err != ENOENT) {
    errno = err;
    return reopened;
  }
  return until_no_race(how);
}

// openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS; -1/ENOSYS where the kernel lacks it.
int openat2_beneath(int dir, const std::string& rel, std::uint64_t flags) {
  open_how how{};
  how.flags = flags | O_CLOEXEC | O_NOFOLLOW;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  return openat2_retrying(dir, rel.c_str(), how);
}

std::atomic<bool> no_openat2{false};

// Splits "a/b/c" into its components; empty, "." and ".." components are refused with EINVAL so
// that nothing can climb out of the directory.
bool split(std::string_view rel, std::vector<std::string_view>& out) {
  out.clear();
  if (rel.empty()) return true;
  if (rel.front() == '/') return false;
  while (true) {
    const auto slash = rel.find('/');
    std::string_view part = rel.substr(0, slash);
    if (part.empty() || part == "." || part == "..") return false;
    out.push_back(part);
    if (slash == std::string_view::npos) return true;
    rel.remove_prefix(slash + 1);
  }
}

int open_dir_component(int dir, const std::string& name) {
  return uninterrupted(
      [&] { return ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
}

int open_file_component(int dir, const std::string& name) {
  return uninterrupted(
      [&] { return ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); });
}

// Component by component with O_NOFOLLOW: the portable form of openat2's RESOLVE_NO_SYMLINKS.
std::expected<Fd, std::error_code> walk_components(int dir, std::string_view rel,
                                                   bool last_is_file) {
  std::vector<std::string_view> parts;
  if (!split(rel, parts)) return fail(EINVAL);
  Fd current(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
  if (!current) return fail();
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::string name(parts[i]);
    const bool last = i + 1 == parts.size();
    const int fd = last && last_is_file ? open_file_component(current.get(), name)
                                        : open_dir_component(current.get(), name);
    if (fd < 0) return fail();
    current = Fd(fd);
  }
  return current;
}

std::expected<Fd, std::error_code> open_beneath(int dir, std::string_view rel, bool file) {
  if (!no_openat2.load(std::memory_order_relaxed)) {
    std::vector<std::string_view> parts;
    if (!split(rel, parts)) return fail(EINVAL);
    const std::string path = rel.empty() ? std::string(".") : std::string(rel);
    const int fd =
        openat2_beneath(dir, path, file ? (O_RDONLY | O_NONBLOCK) : (O_RDONLY | O_DIRECTORY));
    if (fd >= 0) return Fd(fd);
    if (errno != ENOSYS) return fail();
    no_openat2.store(true, std::memory_order_relaxed);
  }
  return walk_components(dir, rel, file);
}

}  // namespace

std::expected<Fd, std::error_code> open_following_beneath(int dir, std::string_view rel,
                                                          int flags) {
  struct open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.resolve = RESOLVE_BENEATH;
  const std::string path = rel.empty() ? std::string(".") : std::string(rel);
  const int fd = openat2_retrying(dir, path.c_str(), how);
  if (fd < 0) return fail();
  return Fd(fd);
}

std::expected<Fd, std::error_code> open_directory(const std::string& path) {
  const int fd =
      uninterrupted([&] { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (fd < 0) return fail();
  return Fd(fd);
}

std::expected<Fd, std::error_code> open_root(const std::string& path) {
  const int fd =
      uninterrupted([&] { return ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); });
  if (fd < 0) return fail();
  return Fd(fd);
}

std::expected<Fd, std::error_code> open_root_unfollowed(const std::string& path) {
  if (!path.starts_with('/')) return fail(EINVAL);
  if (!no_openat2.load(std::memory_order_relaxed)) {
    // No O_NOFOLLOW: with O_PATH it would open a link itself; without it, RESOLVE_NO_SYMLINKS
    // refuses a link as the last component too.
    open_how how{};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS;
    const int fd = openat2_retrying(AT_FDCWD, path.c_str(), how);
    if (fd >= 0) return Fd(fd);
    if (errno != ENOSYS) return fail();
    no_openat2.store(true, std::memory_order_relaxed);
  }
  auto top = open_directory("/");
  if (!top) return top;
  std::string_view rel(path);
  while (rel.starts_with('/')) rel.remove_prefix(1);
  while (rel.ends_with('/')) rel.remove_suffix(1);
  return walk_components(top->get(), rel, false);
}

std::expected<Fd, std::error_code> open_dir_beneath(int dir, std::string_view rel) {
  return open_beneath(dir, rel, false);
}

std::expected<Fd, std::error_code> open_file_beneath(int dir, std::string_view rel) {
  struct stat status;
  return open_file_beneath(dir, rel, status);
}

std::expected<Fd, std::error_code> open_file_beneath_for_reading(int dir, std::string_view rel,
                                                                 struct stat& status) {
  auto fd = open_beneath(dir, rel, true);
  if (!fd) return fd;
  if (::fstat(fd->get(), &status) != 0) return fail();
  if (S_ISDIR(status.st_mode)) return fail(EISDIR);
  if (!S_ISREG(status.st_mode)) return fail(EINVAL);
  return fd;
}

std::expected<Fd, std::error_code> open_file_beneath(int dir, std::string_view rel,
                                                     struct stat& status) {
  auto fd = open_file_beneath_for_reading(dir, rel, status);
  if (!fd) return fd;
  // Reads should block normally once we know it is a regular file. The file was opened with no
  // status flag but O_NONBLOCK, so clearing them all clears that one.
  ::fcntl(fd->get(), F_SETFL, 0);
  return fd;
}

std::expected<Fd, std::error_code> make_dirs_beneath(int dir, std::string_view rel, mode_t mode) {
  return make_dirs_beneath(dir, rel, mode, nullptr);
}

std::expected<Fd, std::error_code> make_dirs_beneath(int dir, std::string_view rel, mode_t mode,
                                                     const InTheWay& in_the_way) {
  // Most directories already exist: try to open the whole path at once first.
  if (auto whole = open_dir_beneath(dir, rel)) return whole;
  std::vector<std::string_view> parts;
  if (!split(rel, parts)) return fail(EINVAL);
  Fd current(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
  if (!current) return fail();
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::string name(parts[i]);
    const bool last = i + 1 == parts.size();
    int fd = open_dir_component(current.get(), name);
    if (fd < 0 && (errno == ENOTDIR || errno == ELOOP) && in_the_way) {
      // Something other than a directory stands there (a file or a link, never followed): the
      // caller removes it or refuses.
      const auto end = static_cast<std::size_t>(parts[i].data() + parts[i].size() - rel.data());
      if (auto cleared = in_the_way(current.get(), name, rel.substr(0, end)); !cleared)
        return std::unexpected(cleared.error());
      errno = ENOENT;
    }
    if (fd < 0 && errno == ENOENT) {
      if (::mkdirat(current.get(), name.c_str(), mode) != 0 && errno != EEXIST) return fail();
      fd = open_dir_component(current.get(), name);
    }
    if (fd < 0) {
      // Something other than a directory stands there (a file or a link): fail the way creating a
      // directory over a file fails.
      if (errno == ENOTDIR || errno == ELOOP) return fail(last ? EEXIST : ENOTDIR);
      return fail();
    }
    current = Fd(fd);
  }
  return current;
}

std::expected<std::vector<DirEntry>, std::error_code> read_directory(int dir) {
  // A duplicate shares the directory's read position: start it from the beginning, or a directory
  // listed before would look empty.
  const int dup = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return fail();
  DIR* d = ::fdopendir(dup);
  if (d == nullptr) {
    const auto err = last_error();
    ::close(dup);
    return std::unexpected(err);
  }
  ::rewinddir(d);
  std::vector<DirEntry> out;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") out.push_back(DirEntry{std::string(n), e->d_type});
    errno = 0;
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0) return fail(err);
  return out;
}

NodeType node_type_at(int dir, const std::string& name) {
  struct stat st;
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return NodeType::Absent;
  if (S_ISREG(st.st_mode)) return NodeType::File;
  if (S_ISDIR(st.st_mode)) return NodeType::Directory;
  if (S_ISLNK(st.st_mode)) return NodeType::Symlink;
  return NodeType::Other;
}

namespace {

std::expected<void, std::error_code> remove_contents(int dir) {
  // Entries are read before any is removed: removing while reading may skip entries.
  auto listed = read_directory(dir);
  if (!listed) return std::unexpected(listed.error());
  std::vector<std::pair<std::string, bool>> entries;
  for (auto& e : *listed)
    entries.emplace_back(std::move(e.name), e.type == DT_DIR || e.type == DT_UNKNOWN);
  for (auto& [name, maybe_dir] : entries) {
    if (!maybe_dir) {
      if (::unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT) continue;
      if (errno != EISDIR) return fail();
    }
    auto r = remove_tree_at(dir, name);
    if (!r && r.error() != std::errc::no_such_file_or_directory) return r;
  }
  return {};
}

}  // namespace

std::expected<void, std::error_code> remove_tree_at(int dir, const std::string& name) {
  struct stat st;
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail();
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(dir, name.c_str(), 0) != 0) return fail();
    return {};
  }
  const int fd = open_dir_component(dir, name);
  if (fd < 0) return fail();
  Fd sub(fd);
  if (auto r = remove_contents(sub.get()); !r) return r;
  if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0) return fail();
  return {};
}

std::uint64_t size_below(int dir) {
  auto entries = read_directory(dir);
  if (!entries) return 0;
  std::uint64_t total = 0;
  for (const DirEntry& e : *entries) {
    struct stat st;
    if (::fstatat(dir, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      // A directory whose name is not UTF-8 is not measured: its path could not be named in
      // a report, and the sizes this answers have always left such directories out.
      if (!platform::text::is_valid_utf8(e.name)) continue;
      const int fd = open_dir_component(dir, e.name);
      if (fd >= 0) {
        Fd sub(fd);
        total += size_below(sub.get());
      }
      continue;
    }
    total += static_cast<std::uint64_t>(st.st_size);
  }
  return total;
}

std::expected<void, std::error_code> write_all(int fd, std::span<const std::byte> data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail();
    }
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<std::size_t, std::error_code> read_some(int fd, std::span<std::byte> buffer) {
  while (true) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EAGAIN) {
      const int flags = ::fcntl(fd, F_GETFL);
      if (flags < 0 || (flags & O_NONBLOCK) == 0) return fail(EAGAIN);
      if (::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return fail();
      continue;
    }
    if (errno != EINTR) return fail();
  }
}

std::string temporary_name() {
  static std::atomic<std::uint64_t> counter{0};
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return ".trov-tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1)) +
         "-" + std::to_string(rng() % 1000000000);
}

namespace {
std::atomic<bool> no_tmpfile{false};
}

std::expected<NewFile, std::error_code> NewFile::create(int dir, mode_t mode) {
  if (!no_tmpfile.load(std::memory_order_relaxed)) {
    const int fd =
        uninterrupted([&] { return ::openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode); });
    if (fd >= 0) return NewFile(dir, Fd(fd), {});
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return fail();
    no_tmpfile.store(true, std::memory_order_relaxed);
  }
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = temporary_name();
    const int fd = uninterrupted([&] {
      return ::openat(dir, name.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC,
                      mode);
    });
    if (fd >= 0) return NewFile(dir, Fd(fd), std::move(name));
    if (errno != EEXIST) return fail();
  }
  return fail(EEXIST);
}

NewFile::NewFile(NewFile&& other) noexcept
    : dir_(other.dir_),
      fd_(std::move(other.fd_)),
      temp_(std::move(other.temp_)),
      placed_(other.placed_) {
  other.temp_.clear();
  other.placed_ = true;
}

NewFile::~NewFile() {
  if (!placed_ && !temp_.empty()) ::unlinkat(dir_, temp_.c_str(), 0);
}

namespace {
// Whether linking an unnamed file by its descriptor alone failed for want of privilege once; then
// only the /proc form is used.
std::atomic<bool> no_empty_path_link{false};
}  // namespace

std::expected<void, std::error_code> NewFile::link_as(int dir, const std::string& name) {
  // Linking an unnamed file by descriptor needs CAP_DAC_READ_SEARCH; the /proc form does not, but
  // costs a look-up through /proc, so the descriptor form is tried first where it works.
  if (!no_empty_path_link.load(std::memory_order_relaxed)) {
    if (::linkat(fd_.get(), "", dir, name.c_str(), AT_EMPTY_PATH) == 0) return {};
    if (errno != ENOENT && errno != EPERM && errno != EACCES) return fail();
  }
  const std::string proc = "/proc/self/fd/" + std::to_string(fd_.get());
  if (::linkat(AT_FDCWD, proc.c_str(), dir, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
    no_empty_path_link.store(true, std::memory_order_relaxed);
    return {};
  }
  if (errno == ENOENT || errno == EPERM || errno == EACCES) {
    if (::linkat(fd_.get(), "", dir, name.c_str(), AT_EMPTY_PATH) == 0) return {};
  }
  return fail();
}

std::expected<void, std::error_code> NewFile::place_in(int dir, const std::string& name,
                                                       Replace replace) {
  if (placed_) return fail(EINVAL);
  if (temp_.empty()) {
    // Unnamed: link it in under its final name when that is free; otherwise under a temporary name
    // that is then renamed over the old entry.
    auto linked = link_as(dir, name);
    if (linked) {
      placed_ = true;
      return {};
    }
    if (linked.error() != std::errc::file_exists || replace == Replace::No) return linked;
    std::string temp = temporary_name();
    if (auto r = link_as(dir, temp); !r) return r;
    if (::renameat(dir, temp.c_str(), dir, name.c_str()) != 0) {
      const auto err = last_error();
      ::unlinkat(dir, temp.c_str(), 0);
      return std::unexpected(err);
    }
    placed_ = true;
    return {};
  }
  if (replace == Replace::No) {
    if (::linkat(dir_, temp_.c_str(), dir, name.c_str(), 0) != 0) return fail();
    ::unlinkat(dir_, temp_.c_str(), 0);
    placed_ = true;
    return {};
  }
  if (::renameat(dir_, temp_.c_str(), dir, name.c_str()) != 0) return fail();
  placed_ = true;
  return {};
}

}  // namespace platform::fs
