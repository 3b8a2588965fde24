// File: tree-sync/scan.cpp
#include "tree-sync/scan.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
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

// Reads and hashes one kept file. Answers nothing (and no error) when the entry is no longer a
// regular file reachable without links: it was replaced since it was listed and is passed over.
std::expected<std::optional<FileEntry>, ScanError> hash_entry(int root_fd, const std::string& root,
                                                              std::string rel) {
  auto fd = platform::fs::open_file_beneath(root_fd, rel);
  if (!fd) {
    if (fd.error() == std::errc::too_many_symbolic_link_levels ||
        fd.error() == std::errc::invalid_argument || fd.error() == std::errc::is_a_directory) {
      return std::nullopt;
    }
    return std::unexpected(ScanError::read_failed(join(root, rel), fd.error()));
  }
  struct stat st;
  const bool have_status = ::fstat(fd->get(), &st) == 0;
  auto digest = digest_fd(fd->get());
  if (!digest) {
    return std::unexpected(ScanError::read_failed(join(root, rel), digest.error()));
  }
  return FileEntry{
      .path = std::move(rel),
      .digest = std::move(*digest),
      .executable = have_status && (st.st_mode & 0111) != 0,
  };
}

// Files are hashed on several threads once there are enough of them to pay for the threads.
constexpr std::size_t kFilesPerThread = 64;
constexpr unsigned kMaxThreads = 8;

}  // namespace

std::expected<std::vector<FileEntry>, ScanError> scan(const std::string& root,
                                                      platform::async::BlockingPool& pool) {
  // First the walk lists the kept files; then they are read and hashed, in parallel. The error
  // answered is the one a scan reading the files in walk order would meet first.
  std::vector<std::string> files;
  std::optional<ScanError> stop;
  platform::fs::WalkOptions options;
  options.skip_names.assign(std::begin(kSkippedNames), std::end(kSkippedNames));
  auto walked = platform::fs::walk(root, options, [&](const platform::fs::WalkEntry& e) {
    if (e.type != platform::fs::EntryType::File) return true;
    if (!platform::text::is_valid_utf8(e.path)) {
      stop = ScanError::not_utf8(join(root, e.path));
      return false;
    }
    files.emplace_back(e.path);
    return true;
  });
  if (!walked) stop = ScanError::walk_failed(root, walked.error());
  if (stop && files.empty()) return std::unexpected(std::move(*stop));

  auto root_fd = platform::fs::open_directory(root);
  if (!root_fd) {
    return std::unexpected(
        ScanError::walk_failed(root, platform::fs::WalkError(root, root_fd.error())));
  }
  std::vector<std::optional<FileEntry>> results(files.size());
  std::vector<std::optional<ScanError>> errors(files.size());
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> first_error{files.size()};
  auto work = [&] {
    while (true) {
      const std::size_t i = next.fetch_add(1);
      // Files after one that failed can no longer matter.
      if (i >= files.size() || i > first_error.load()) return;
      auto r = hash_entry(root_fd->get(), root, std::move(files[i]));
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
  const std::size_t threads =
      std::min<std::size_t>({hw, kMaxThreads, files.size() / kFilesPerThread + 1});
  {
    // Helpers that the pool is too busy to start in time simply leave the work to fewer threads.
    platform::async::Helpers helpers(pool, threads - 1, work);
    work();
  }
  if (first_error.load() < files.size())
    return std::unexpected(std::move(*errors[first_error.load()]));
  if (stop) return std::unexpected(std::move(*stop));

  std::vector<FileEntry> entries;
  entries.reserve(results.size());
  for (auto& r : results) {
    if (r) entries.push_back(std::move(*r));
  }
  std::ranges::sort(entries, {}, &FileEntry::path);
  return entries;
}

}  // namespace trov_sync::scan
