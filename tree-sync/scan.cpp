// File: tree-sync/scan.cpp
#include "tree-sync/scan.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>

#include "platform/fs/beneath.hpp"
#include "tree-sync/digest.hpp"
#include "tree-sync/internal/quote.hpp"

namespace trov_sync::scan {

using platform::fs::Fd;
using platform::fs::io_error_text;

std::string ScanError::message() const {
  switch (kind) {
    case Kind::Walk:
      return "walking " + path;
    case Kind::Read:
      return "reading " + path;
    case Kind::NotUtf8:
      return internal::lossy_utf8(path) + " is not valid utf-8, which a manifest path has to be";
  }
  return {};
}

std::string ScanError::report() const {
  switch (kind) {
    case Kind::Walk:
      return message() + ": " + walk.message();
    case Kind::Read:
      return message() + ": " + io_error_text(cause);
    case Kind::NotUtf8:
      return message();
  }
  return {};
}

std::string ScanError::debug_string() const {
  switch (kind) {
    case Kind::Walk:
      return "Walk(" + internal::quote(path) + ", " + walk.message() + ")";
    case Kind::Read:
      return "Read(" + internal::quote(path) + ", " + io_error_text(cause) + ")";
    case Kind::NotUtf8:
      return "NotUtf8(" + internal::quote(internal::lossy_utf8(path)) + ")";
  }
  return {};
}

namespace {

std::string join(const std::string& root, std::string_view rel) {
  if (root.ends_with('/')) return root + std::string(rel);
  return root + "/" + std::string(rel);
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------------------------
// Digests remembered between scans
//
// A file whose device, inode, size, modification time and change time are what they were when it
// was last hashed is not read again. The change time is the guard: every write, truncation, mode
// change or time stamp change sets it to the current time, and no program can set it back. Git's
// "racy" rule closes the remaining gap: a digest is only remembered when both times are strictly
// older than the moment the scan began (read from the clock the file system stamps with), so a file
// changed during or just after the scan that hashed it can never keep a time stamp that matches.
// Where time stamps may be coarser than that clock (a file system not known for nanosecond stamps,
// a file on another mount, a stamp without a fraction of a second), the times must be two seconds
// older still.

struct FileKey {
  dev_t dev;
  ino_t ino;
  bool operator==(const FileKey&) const = default;
};

struct FileKeyHash {
  std::size_t operator()(const FileKey& k) const {
    return std::hash<std::uint64_t>()(static_cast<std::uint64_t>(k.ino) * 0x9E3779B97F4A7C15ULL ^
                                      static_cast<std::uint64_t>(k.dev));
  }
};

struct Known {
  off_t size;
  timespec mtime;
  timespec ctime;
  Digest digest;
};

using KnownDigests = std::unordered_map<FileKey, Known, FileKeyHash>;

bool same_time(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool older(const timespec& a, const timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

bool unchanged(const Known& known, const struct stat& st) {
  return known.size == st.st_size && same_time(known.mtime, st.st_mtim) &&
         same_time(known.ctime, st.st_ctim);
}

// The digests of the files of the last complete scan of each root (a few roots at most).
class DigestMemory {
 public:
  std::shared_ptr<const KnownDigests> recall(const std::string& root) {
    std::lock_guard lock(mutex_);
    for (const auto& [r, known] : roots_) {
      if (r == root) return known;
    }
    return nullptr;
  }

  void remember(const std::string& root, std::shared_ptr<const KnownDigests> known) {
    std::lock_guard lock(mutex_);
    std::erase_if(roots_, [&](const auto& entry) { return entry.first == root; });
    roots_.emplace_back(root, std::move(known));
    if (roots_.size() > kRoots) roots_.pop_front();
  }

 private:
  static constexpr std::size_t kRoots = 4;
  std::mutex mutex_;
  std::deque<std::pair<std::string, std::shared_ptr<const KnownDigests>>> roots_;
};

DigestMemory& digest_memory() {
  static DigestMemory memory;
  return memory;
}

// What decides whether a freshly hashed file may be remembered.
struct Racy {
  timespec began{};          // the scan's start, on the clock file systems stamp with
  dev_t root_dev = 0;        // the root's device
  bool fine_stamps = false;  // the root's file system stamps in nanoseconds

  bool rememberable(const struct stat& st) const {
    timespec limit = began;
    const bool fine =
        fine_stamps && st.st_dev == root_dev && st.st_mtim.tv_nsec != 0 && st.st_ctim.tv_nsec != 0;
    if (!fine) limit.tv_sec -= 2;
    return older(st.st_mtim, limit) && older(st.st_ctim, limit);
  }
};

Racy racy_rule(int root_fd) {
  Racy rule;
  ::clock_gettime(CLOCK_REALTIME_COARSE, &rule.began);
  struct stat st;
  struct statfs fs;
  if (::fstat(root_fd, &st) != 0 || ::fstatfs(root_fd, &fs) != 0) return rule;
  rule.root_dev = st.st_dev;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case 0xEF53:      // ext4 (ext2 and ext3 stamp whole seconds: no fraction, so never trusted)
    case 0x58465342:  // xfs
    case 0x9123683E:  // btrfs
    case 0x01021994:  // tmpfs
      rule.fine_stamps = true;
      break;
    default:
      break;
  }
  return rule;
}

struct Hashed {
  FileEntry entry;
  /// Set when the digest may be remembered for the next scan.
  std::optional<std::pair<FileKey, Known>> remember;
};

// Reads and hashes one kept file. Answers nothing (and no error) when the entry is no longer a
// regular file reachable without links: it was replaced since it was listed and is passed over.
std::expected<std::optional<Hashed>, ScanError> hash_entry(int root_fd, const std::string& root,
                                                           std::string rel,
                                                           const KnownDigests* known,
                                                           const Racy& racy) {
  auto fd = platform::fs::open_file_beneath(root_fd, rel);
  if (!fd) {
    if (fd.error() == std::errc::too_many_symbolic_link_levels ||
        fd.error() == std::errc::invalid_argument || fd.error() == std::errc::is_a_directory) {
      return std::nullopt;
    }
    return std::unexpected(
        ScanError{.kind = ScanError::Kind::Read, .path = join(root, rel), .cause = fd.error()});
  }
  struct stat st;
  const bool have_status = ::fstat(fd->get(), &st) == 0;
  const bool executable = have_status && (st.st_mode & 0111) != 0;
  const FileKey key{have_status ? st.st_dev : 0, have_status ? st.st_ino : 0};
  if (have_status && known) {
    if (auto it = known->find(key); it != known->end() && unchanged(it->second, st)) {
      return Hashed{
          FileEntry{.path = std::move(rel), .digest = it->second.digest, .executable = executable},
          *it};
    }
  }
  auto digest = digest_fd(fd->get());
  if (!digest) {
    return std::unexpected(
        ScanError{.kind = ScanError::Kind::Read, .path = join(root, rel), .cause = digest.error()});
  }
  Hashed hashed{FileEntry{.path = std::move(rel), .digest = *digest, .executable = executable},
                std::nullopt};
  // Remembered only when nothing changed while it was read and the times are safely old.
  struct stat after;
  if (have_status && ::fstat(fd->get(), &after) == 0 && after.st_size == st.st_size &&
      same_time(after.st_mtim, st.st_mtim) && same_time(after.st_ctim, st.st_ctim) &&
      racy.rememberable(after)) {
    hashed.remember.emplace(key, Known{st.st_size, st.st_mtim, st.st_ctim, std::move(*digest)});
  }
  return hashed;
}

// Files are hashed on several threads once there are enough of them to pay for the threads.
constexpr std::size_t kFilesPerThread = 64;
constexpr unsigned kMaxThreads = 8;

}  // namespace

std::expected<std::vector<FileEntry>, ScanError> scan(const std::string& root) {
  // First the walk lists the kept files; then they are read and hashed, in parallel. The error
  // answered is the one a scan reading the files in walk order would meet first.
  std::vector<std::string> files;
  std::optional<ScanError> stop;
  platform::fs::WalkOptions options;
  options.skip_names.assign(std::begin(kSkippedNames), std::end(kSkippedNames));
  auto walked = platform::fs::walk(root, options, [&](const platform::fs::WalkEntry& e) {
    if (e.type != platform::fs::EntryType::File) return true;
    if (!internal::is_utf8(e.path)) {
      stop = ScanError{.kind = ScanError::Kind::NotUtf8, .path = join(root, e.path)};
      return false;
    }
    files.emplace_back(e.path);
    return true;
  });
  if (!walked)
    stop = ScanError{.kind = ScanError::Kind::Walk, .path = root, .walk = walked.error()};
  if (stop && files.empty()) return std::unexpected(std::move(*stop));

  auto root_fd = platform::fs::open_directory(root);
  if (!root_fd) {
    return std::unexpected(
        ScanError{.kind = ScanError::Kind::Walk, .path = root, .walk = {root, root_fd.error()}});
  }
  const Racy racy = racy_rule(root_fd->get());
  const std::shared_ptr<const KnownDigests> known = digest_memory().recall(root);
  std::vector<std::optional<Hashed>> results(files.size());
  std::vector<std::optional<ScanError>> errors(files.size());
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> first_error{files.size()};
  auto work = [&] {
    while (true) {
      const std::size_t i = next.fetch_add(1);
      // Files after one that failed can no longer matter.
      if (i >= files.size() || i > first_error.load()) return;
      auto r = hash_entry(root_fd->get(), root, std::move(files[i]), known.get(), racy);
      if (r) {
        results[i] = std::move(*r);
        continue;
      }
      errors[i] = std::move(r.error());
      std::size_t seen = first_error.load();
      while (i < seen && !first_error.compare_exchange_weak(seen, i)) {
      }
    }
  };
  const unsigned hw = std::max(1u, std::thread::hardware_concurrency());
  const auto threads = static_cast<unsigned>(
      std::min<std::size_t>({hw, kMaxThreads, files.size() / kFilesPerThread + 1}));
  {
    std::vector<std::jthread> pool;
    for (unsigned t = 1; t < threads; ++t) {
      // Without another thread the work is simply done by fewer threads.
      try {
        pool.emplace_back(work);
      } catch (const std::system_error&) {
        break;
      }
    }
    work();
  }
  if (first_error.load() < files.size())
    return std::unexpected(std::move(*errors[first_error.load()]));
  if (stop) return std::unexpected(std::move(*stop));

  std::vector<FileEntry> entries;
  entries.reserve(results.size());
  auto remembered = std::make_shared<KnownDigests>();
  remembered->reserve(results.size());
  for (auto& r : results) {
    if (!r) continue;
    if (r->remember) remembered->insert(std::move(*r->remember));
    entries.push_back(std::move(r->entry));
  }
  digest_memory().remember(root, std::move(remembered));
  std::ranges::sort(entries, {}, &FileEntry::path);
  return entries;
}

}  // namespace trov_sync::scan
