// File: tree-sync/scan.cpp
#include "tree-sync/scan.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/fs/beneath.hpp"
#include "platform/text/rust_debug.hpp"
#include "platform/text/unicode.hpp"
#include "tree-sync/digest.hpp"

namespace trov_sync::scan {

using platform::fs::Fd;

ScanError ScanError::walk_failed(std::string root, platform::fs::WalkError error) {
  ScanError e(Kind::Walk, std::move(root));
  e.walk_.emplace(std::move(error));
  return e;
}

ScanError ScanError::read_failed(std::string path, std::error_code error) {
  ScanError e(Kind::Read, std::move(path));
  e.io_.emplace("reading", e.path, error);
  return e;
}

ScanError ScanError::not_utf8(std::string path) {
  return ScanError(Kind::NotUtf8, std::move(path));
}

std::string ScanError::message() const {
  switch (kind) {
    case Kind::Walk:
      return "walking " + path;
    case Kind::Read:
      return io_->message();
    case Kind::NotUtf8:
      return platform::text::to_utf8_lossy(path) +
             " is not valid utf-8, which a manifest path has to be";
  }
  return {};
}

const platform::Cause* ScanError::cause() const {
  // The walker's error is a link of its own: its message is the path it failed on, and the system
  // error follows as its cause.
  if (walk_) return &*walk_;
  if (io_) return io_->cause();
  return nullptr;
}

std::string ScanError::debug_string() const {
  switch (kind) {
    case Kind::Walk:
      return "Walk(" + platform::text::debug_quote(path) + ", " + platform::report(*walk_) + ")";
    case Kind::Read:
      return "Read(" + platform::text::debug_quote(path) + ", " +
             platform::system_error_text(io_->code()) + ")";
    case Kind::NotUtf8:
      return "NotUtf8(" + platform::text::debug_quote(platform::text::to_utf8_lossy(path)) + ")";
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

// Reads and hashes one kept file into its entry. Answers false (and no error) when the entry is no
// longer a regular file reachable without links: it was replaced since it was listed and is passed
// over.
std::expected<bool, ScanError> hash_entry(int root_fd, const std::string& root, FileEntry& entry) {
  auto fd = platform::fs::open_file_beneath(root_fd, entry.path);
  if (!fd) {
    if (fd.error() == std::errc::too_many_symbolic_link_levels ||
        fd.error() == std::errc::invalid_argument || fd.error() == std::errc::is_a_directory) {
      return false;
    }
    return std::unexpected(ScanError::read_failed(join(root, entry.path), fd.error()));
  }
  struct stat st;
  const bool have_status = ::fstat(fd->get(), &st) == 0;
  auto digest = digest_fd(fd->get());
  if (!digest) {
    return std::unexpected(ScanError::read_failed(join(root, entry.path), digest.error()));
  }
  entry.digest = std::move(*digest);
  entry.executable = have_status && (st.st_mode & 0111) != 0;
  return true;
}

// Files are hashed on several threads once there are enough of them to pay for the threads.
constexpr std::size_t kFilesPerThread = 64;
constexpr unsigned kMaxThreads = 8;

}  // namespace

std::expected<std::vector<FileEntry>, ScanError> scan(const std::string& root,
                                                      platform::async::BlockingPool& pool) {
  // First the walk lists the kept files; then they are read and hashed, in parallel, each into its
  // own entry (a tree's entries are held once, however large it is). The error answered is the one
  // a scan reading the files in walk order would meet first.
  std::vector<FileEntry> entries;
  std::optional<ScanError> stop;
  platform::fs::WalkOptions options;
  options.skip_names.assign(std::begin(kSkippedNames), std::end(kSkippedNames));
  auto walked = platform::fs::walk(root, options, [&](const platform::fs::WalkEntry& e) {
    if (e.type != platform::fs::EntryType::File) return true;
    if (!platform::text::is_valid_utf8(e.path)) {
      stop = ScanError::not_utf8(join(root, e.path));
      return false;
    }
    entries.emplace_back().path = e.path;
    return true;
  });
  if (!walked) stop = ScanError::walk_failed(root, walked.error());
  if (stop && entries.empty()) return std::unexpected(std::move(*stop));

  auto root_fd = platform::fs::open_directory(root);
  if (!root_fd) {
    return std::unexpected(
        ScanError::walk_failed(root, platform::fs::WalkError(root, root_fd.error())));
  }
  // Entries passed over (replaced since they were listed) are marked here and dropped at the end.
  std::vector<unsigned char> gone(entries.size());
  // The error of the first file in walk order that failed; files after it need not be read.
  std::mutex error_lock;
  std::optional<ScanError> error;
  std::atomic<std::size_t> first_error{entries.size()};
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    while (true) {
      const std::size_t i = next.fetch_add(1);
      // Files after one that failed can no longer matter.
      if (i >= entries.size() || i > first_error.load()) return;
      auto r = hash_entry(root_fd->get(), root, entries[i]);
      if (r) {
        gone[i] = !*r;
        continue;
      }
      const std::lock_guard lock(error_lock);
      if (i < first_error.load()) {
        error = std::move(r.error());
        first_error.store(i);
      }
    }
  };
  const unsigned hw = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t threads =
      std::min<std::size_t>({hw, kMaxThreads, entries.size() / kFilesPerThread + 1});
  {
    // Helpers that the pool is too busy to start in time simply leave the work to fewer threads.
    platform::async::Helpers helpers(pool, threads - 1, work);
    work();
  }
  if (error) return std::unexpected(std::move(*error));
  if (stop) return std::unexpected(std::move(*stop));

  std::size_t kept = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (gone[i]) continue;
    if (kept != i) entries[kept] = std::move(entries[i]);
    ++kept;
  }
  entries.resize(kept);
  std::ranges::sort(entries, {}, &FileEntry::path);
  return entries;
}

}  // namespace trov_sync::scan
