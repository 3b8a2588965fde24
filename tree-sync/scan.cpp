// File: tree-sync/scan.cpp
#include "tree-sync/scan.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <memory>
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
  struct stat st;
  auto fd = platform::fs::open_file_beneath_for_reading(root_fd, entry.path, st);
  if (!fd) {
    if (fd.error() == std::errc::too_many_symbolic_link_levels ||
        fd.error() == std::errc::invalid_argument || fd.error() == std::errc::is_a_directory) {
      return false;
    }
    return std::unexpected(ScanError::read_failed(join(root, entry.path), fd.error()));
  }
  auto digest = digest_file(fd->get(), static_cast<std::uint64_t>(st.st_size));
  if (!digest) {
    return std::unexpected(ScanError::read_failed(join(root, entry.path), digest.error()));
  }
  entry.digest = std::move(*digest);
  entry.executable = (st.st_mode & 0111) != 0;
  return true;
}

// Files go to the hashing threads in batches of this many, in walk order; each batch published
// lends the scan one more thread, up to the most it uses.
constexpr std::size_t kBatch = 64;
constexpr unsigned kMaxThreads = 8;

// The files a walk has listed so far, hashed by the walking thread (once the walk is over) and by
// threads borrowed from a pool while the walk goes on: nothing waits for the whole tree to be
// listed before the first file is read.
class Hashing {
 public:
  Hashing(platform::async::BlockingPool& pool, int root_fd, const std::string& root)
      : pool_(pool), root_fd_(root_fd), root_(root) {
    const unsigned hw = std::max(1u, std::thread::hardware_concurrency());
    most_helpers_ = std::min(hw, kMaxThreads) - 1;
  }
  Hashing(const Hashing&) = delete;
  Hashing& operator=(const Hashing&) = delete;
  ~Hashing() {
    {
      const std::lock_guard lock(mutex_);
      walked_ = true;
    }
    more_.notify_all();
    join();
  }

  // Adds a file the walk kept (its path relative to the root).
  void add(std::string_view path) {
    if (!filling_)
      filling_ = std::make_unique<Batch>(Batch{.first = listed_, .entries = {}, .gone = {}});
    filling_->entries.emplace_back().path = path;
    ++listed_;
    if (filling_->entries.size() == kBatch) publish();
  }

  // The walk is over: the calling thread hashes what is left with the others, then waits for them.
  void finish() {
    publish();
    {
      const std::lock_guard lock(mutex_);
      walked_ = true;
    }
    more_.notify_all();
    work();
    join();
  }

  std::size_t listed() const { return listed_; }
  // The error of the first file in walk order that could not be read, if any.
  std::optional<ScanError>& error() { return error_; }

  // Every hashed entry in walk order, without those passed over.
  std::vector<FileEntry> take() {
    std::vector<FileEntry> entries;
    entries.reserve(listed_);
    for (auto& batch : batches_) {
      for (std::size_t i = 0; i < batch->entries.size(); ++i) {
        if (!batch->gone[i]) entries.push_back(std::move(batch->entries[i]));
      }
    }
    return entries;
  }

 private:
  struct Batch {
    std::size_t first;  // the walk index of its first entry
    std::vector<FileEntry> entries;
    // Entries passed over (replaced since they were listed).
    std::vector<unsigned char> gone;
  };

  void publish() {
    if (!filling_) return;
    filling_->gone.resize(filling_->entries.size());
    Batch* batch = filling_.get();
    {
      const std::lock_guard lock(mutex_);
      batches_.push_back(std::move(filling_));
      queue_.push_back(batch);
    }
    more_.notify_one();
    // Helpers the pool is too busy to start in time simply leave the work to fewer threads.
    if (helpers_.size() < most_helpers_ && batches_.size() > 1)
      helpers_.emplace_back(pool_, 1, [this] { work(); });
  }

  void join() {
    for (auto& helper : helpers_) helper.join();
  }

  // Takes batches until the walk is over and none is left.
  void work() {
    while (true) {
      Batch* batch = nullptr;
      {
        std::unique_lock lock(mutex_);
        more_.wait(lock, [&] { return walked_ || !queue_.empty(); });
        if (queue_.empty()) return;
        batch = queue_.front();
        queue_.pop_front();
      }
      hash(*batch);
    }
  }

  void hash(Batch& batch) {
    for (std::size_t i = 0; i < batch.entries.size(); ++i) {
      const std::size_t index = batch.first + i;
      // Files after one that failed can no longer matter.
      if (index > first_error_.load()) return;
      auto r = hash_entry(root_fd_, root_, batch.entries[i]);
      if (r) {
        batch.gone[i] = !*r;
        continue;
      }
      const std::lock_guard lock(error_lock_);
      if (index < first_error_.load()) {
        error_ = std::move(r.error());
        first_error_.store(index);
      }
    }
  }

  platform::async::BlockingPool& pool_;
  int root_fd_;
  const std::string& root_;
  std::size_t most_helpers_ = 0;
  // Filled by the walking thread only.
  std::unique_ptr<Batch> filling_;
  std::size_t listed_ = 0;
  std::mutex mutex_;
  std::condition_variable more_;
  std::vector<std::unique_ptr<Batch>> batches_;  // in walk order
  std::deque<Batch*> queue_;                     // published, not yet taken
  bool walked_ = false;
  std::mutex error_lock_;
  std::optional<ScanError> error_;
  std::atomic<std::size_t> first_error_{static_cast<std::size_t>(-1)};
  std::vector<platform::async::Helpers> helpers_;  // last: joined before the rest goes
};

}  // namespace

std::expected<Root, std::error_code> Root::open(std::string path) {
  auto fd = platform::fs::open_root(path);
  if (!fd) return std::unexpected(fd.error());
  return Root(std::move(*fd), std::move(path));
}

std::expected<Root, std::error_code> Root::open_unfollowed(std::string path) {
  auto fd = platform::fs::open_root_unfollowed(path);
  if (!fd) return std::unexpected(fd.error());
  return Root(std::move(*fd), std::move(path));
}

std::expected<std::vector<FileEntry>, ScanError> scan(const Root& root,
                                                      platform::async::BlockingPool& pool) {
  // The walk lists the kept files and hands them, a batch at a time, to threads that read and hash
  // each into its own entry while the walk goes on. The error answered is the one a scan reading
  // the files in walk order would meet first.
  const std::string& path = root.path();
  std::optional<ScanError> stop;
  Hashing hashing(pool, root.fd(), path);
  platform::fs::WalkOptions options;
  options.skip_names.assign(std::begin(kSkippedNames), std::end(kSkippedNames));
  auto walked = platform::fs::walk(root.fd(), path, options, [&](const platform::fs::WalkEntry& e) {
    if (e.type != platform::fs::EntryType::File) return true;
    if (!platform::text::is_valid_utf8(e.path)) {
      stop = ScanError::not_utf8(join(path, e.path));
      return false;
    }
    hashing.add(e.path);
    return true;
  });
  if (!walked) stop = ScanError::walk_failed(path, walked.error());
  hashing.finish();
  if (stop && hashing.listed() == 0) return std::unexpected(std::move(*stop));
  if (hashing.error()) return std::unexpected(std::move(*hashing.error()));
  if (stop) return std::unexpected(std::move(*stop));

  std::vector<FileEntry> entries = hashing.take();
  std::ranges::sort(entries, {}, &FileEntry::path);
  return entries;
}

std::expected<std::vector<FileEntry>, ScanError> scan(const std::string& root,
                                                      platform::async::BlockingPool& pool) {
  auto opened = Root::open(root);
  if (!opened) {
    return std::unexpected(
        ScanError::walk_failed(root, platform::fs::WalkError(root, opened.error())));
  }
  return scan(*opened, pool);
}

}  // namespace trov_sync::scan
