// File: tree-sync/tree.cpp
#include "tree-sync/tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <unordered_set>

#include "platform/async/pool.hpp"
#include "platform/base/try.hpp"
#include "platform/fs/beneath.hpp"
#include "platform/text/rust_debug.hpp"
#include "platform/text/unicode.hpp"

namespace trov_sync::tree {

using platform::fs::Fd;
using platform::fs::NewFile;
using trov_api_types_versions::v1::FileEntry;

// ---------------------------------------------------------------------------------------------
// The error

ApplyError ApplyError::unsafe_path(std::string path) {
  return ApplyError(Kind::UnsafePath, std::move(path));
}

ApplyError ApplyError::missing_content(std::string path, Digest digest) {
  ApplyError e(Kind::MissingContent, std::move(path));
  e.digest = std::move(digest);
  return e;
}

ApplyError ApplyError::scan_failed(std::string root, scan::ScanError error) {
  ApplyError e(Kind::Scan, std::move(root));
  e.scan_.emplace(std::move(error));
  return e;
}

ApplyError ApplyError::store_failed(store::StoreError error) {
  ApplyError e(Kind::Store, {});
  e.store_.emplace(std::move(error));
  return e;
}

ApplyError ApplyError::io(Kind kind, std::string path, std::error_code error) {
  ApplyError e(kind, std::move(path));
  const std::string_view action = kind == Kind::CreateDir ? "creating"
                                  : kind == Kind::Write   ? "writing"
                                                          : "removing";
  e.io_.emplace(action, e.path, error);
  return e;
}

std::string ApplyError::message() const {
  switch (kind) {
    case Kind::UnsafePath:
      return "'" + path + "' is not a path a manifest may name";
    case Kind::Scan:
      return "scanning the tree at " + path;
    case Kind::MissingContent:
      return "no content for " + digest.text() + ", wanted at " + path;
    case Kind::Store:
      return store_->message();
    case Kind::CreateDir:
    case Kind::Write:
    case Kind::Remove:
      return io_->message();
  }
  return {};
}

const platform::Cause* ApplyError::cause() const {
  // A store error is not wrapped: its chain is the store error's own.
  if (store_) return store_->cause();
  if (scan_) return &*scan_;
  if (io_) return io_->cause();
  return nullptr;
}

std::error_code ApplyError::code() const {
  if (store_) return store_->code();
  if (io_) return io_->code();
  return {};
}

std::string ApplyError::debug_string() const {
  using platform::text::debug_quote;
  switch (kind) {
    case Kind::UnsafePath:
      return "UnsafePath(" + debug_quote(path) + ")";
    case Kind::Scan:
      return "Scan(" + debug_quote(path) + ", " + scan_->get_if<scan::ScanError>()->debug_string() +
             ")";
    case Kind::MissingContent:
      return "MissingContent { path: " + debug_quote(path) + ", digest: " + digest.debug_string() +
             " }";
    case Kind::Store:
      return "Store(" + store_->debug_string() + ")";
    case Kind::CreateDir:
      return "CreateDir(" + debug_quote(path) + ", " + platform::system_error_text(io_->code()) +
             ")";
    case Kind::Write:
      return "Write(" + debug_quote(path) + ", " + platform::system_error_text(io_->code()) + ")";
    case Kind::Remove:
      return "Remove(" + debug_quote(path) + ", " + platform::system_error_text(io_->code()) + ")";
  }
  return {};
}

namespace {

constexpr std::size_t kBlock = 256 * 1024;

std::unexpected<ApplyError> io_failure(ApplyError::Kind kind, std::string path,
                                       std::error_code cause) {
  return std::unexpected(ApplyError::io(kind, std::move(path), cause));
}

std::unexpected<ApplyError> store_failure(store::StoreError e) {
  return std::unexpected(ApplyError::store_failed(std::move(e)));
}

std::unexpected<ApplyError> scan_failure(const std::string& root, scan::ScanError e) {
  return std::unexpected(ApplyError::scan_failed(root, std::move(e)));
}

std::string join(const std::string& root, std::string_view rel) {
  if (rel.empty()) return root;
  if (root.ends_with('/')) return root + std::string(rel);
  return root + "/" + std::string(rel);
}

std::pair<std::string_view, std::string_view> split_parent(std::string_view rel) {
  const auto slash = rel.rfind('/');
  if (slash == std::string_view::npos) return {{}, rel};
  return {rel.substr(0, slash), rel.substr(slash + 1)};
}

bool is_skipped_name(std::string_view name) {
  return std::ranges::any_of(scan::kSkippedNames, [&](const char* n) { return name == n; });
}

// The content the tree holds, found by digest in the entries of one scan: their indices sorted by
// digest, four bytes a file. Of several files with one content, the one whose path sorts last is
// found (the scan sorts its entries by path, and the sort here orders equals by their index).
class Held {
 public:
  explicit Held(const std::vector<FileEntry>& entries) : entries_(entries) {
    order_.resize(entries.size());
    for (std::uint32_t i = 0; i < order_.size(); ++i) order_[i] = i;
    std::ranges::sort(order_, [&](std::uint32_t a, std::uint32_t b) {
      const auto by_digest = entries_[a].digest <=> entries_[b].digest;
      return by_digest < 0 || (by_digest == 0 && a < b);
    });
  }

  // The index of the entry holding `digest`; none when no file holds it.
  std::optional<std::size_t> find(const Digest& digest) const {
    // The scan only ever makes well-formed digests, which no other text equals.
    if (!digest.is_well_formed()) return std::nullopt;
    const auto after = std::ranges::upper_bound(
        order_, digest, {}, [&](std::uint32_t i) -> const Digest& { return entries_[i].digest; });
    if (after == order_.begin() || entries_[*std::prev(after)].digest != digest)
      return std::nullopt;
    return *std::prev(after);
  }

 private:
  const std::vector<FileEntry>& entries_;
  std::vector<std::uint32_t> order_;
};

// Finds the entries of one scan by path. The scan sorts them by path, and manifests mostly list
// their paths in that same order, so the entry after the last one found is tried before searching.
class ByPath {
 public:
  explicit ByPath(const std::vector<FileEntry>& entries) : entries_(entries) {}

  std::optional<std::size_t> find(std::string_view path) {
    if (next_ < entries_.size() && entries_[next_].path == path) return next_++;
    const auto it = std::ranges::lower_bound(
        entries_, path, {}, [](const FileEntry& e) -> std::string_view { return e.path; });
    if (it == entries_.end() || it->path != path) return std::nullopt;
    next_ = static_cast<std::size_t>(it - entries_.begin()) + 1;
    return next_ - 1;
  }

 private:
  const std::vector<FileEntry>& entries_;
  std::size_t next_ = 0;
};

// Opens directories beneath the root, keeping the last one open: manifests usually list the files
// of one directory together.
class DirCache {
 public:
  explicit DirCache(int root) : root_(root) {}

  std::expected<int, std::error_code> open(std::string_view rel, bool create,
                                           const platform::fs::InTheWay& in_the_way = nullptr) {
    if (fd_ && rel == rel_) return fd_.get();
    auto fd = create ? platform::fs::make_dirs_beneath(root_, rel, 0777, in_the_way)
                     : platform::fs::open_dir_beneath(root_, rel);
    if (!fd) return std::unexpected(fd.error());
    fd_ = std::move(*fd);
    rel_ = rel;
    return fd_.get();
  }

 private:
  int root_;
  std::string rel_;
  Fd fd_;
};

// Copies the rest of `src` into `dst`, hashing what passes.
struct CopyFailure {
  bool reading;
  std::error_code error;
};

std::expected<Digest, CopyFailure> copy_hashing(int src, int dst, std::vector<std::byte>& buffer) {
  Hasher hasher;
  while (true) {
    auto n = platform::fs::read_some(src, buffer);
    if (!n) return std::unexpected(CopyFailure{true, n.error()});
    if (*n == 0) break;
    const auto chunk = std::span(buffer).first(*n);
    hasher.update(chunk);
    if (auto w = platform::fs::write_all(dst, chunk); !w) {
      return std::unexpected(CopyFailure{false, w.error()});
    }
  }
  return hasher.finish();
}

// A stored blob that does not hash to its name is removed (when it is still the file we read), so
// that the next plan asks for it again instead of every commit failing on it.
void discard_corrupt_blob(const store::Store& store, const Digest& digest, int fd) {
  auto path = store.path(digest);
  if (!path) return;
  struct stat read_st, now_st;
  if (::fstat(fd, &read_st) != 0 || ::stat(path->c_str(), &now_st) != 0) return;
  if (read_st.st_dev == now_st.st_dev && read_st.st_ino == now_st.st_ino) ::unlink(path->c_str());
}

bool rewind(int fd) { return ::ftruncate(fd, 0) == 0 && ::lseek(fd, 0, SEEK_SET) == 0; }

struct Commit {
  const std::string& root;
  const store::Store& store;
  int root_fd;
  const std::vector<FileEntry>& current;
  const Held& held;
  const TreeManifest& manifest;
  const MadeRoom& made_room;
  std::vector<std::byte> buffer = std::vector<std::byte>(kBlock);
  // Scanned files removed because the manifest needs a directory where they stood, or a file where
  // a directory stood, by index.
  std::vector<bool> in_the_way = std::vector<bool>(current.size());
  // Entries the scan did not keep (ignored files, links, pipes, anything below `target` or
  // `.git`) removed to make room; each is also handed to `made_room`.
  std::uint64_t unkept_removed = 0;

  // Writes the file of one manifest entry, verifying every byte against the entry's digest.
  std::expected<void, ApplyError> place(const FileEntry& entry) {
    const Digest& digest = entry.digest;
    bool stored = store.has(digest);
    const std::optional<std::size_t> held_at = held.find(digest);
    if (!stored && !held_at) {
      return std::unexpected(ApplyError::missing_content(entry.path, digest));
    }
    const std::string target = join(root, entry.path);
    const int parent = TRY(parent_of(entry));
    // The file that held the content may have made room for a directory on the way, leaving its
    // content in the store.
    if (!stored && held_at && in_the_way[*held_at]) stored = store.has(digest);
    auto file = NewFile::create(parent, 0600);
    if (!file) return io_failure(ApplyError::Kind::Write, target, file.error());

    bool written = false;
    if (stored) {
      auto src = store.open(digest);
      // The blob may have been removed by a clear since `has`; then the tree may still hold it.
      if (!src && !held_at) return store_failure(std::move(src.error()));
      if (src) {
        auto copied = copy_hashing(src->get(), file->fd(), buffer);
        if (!copied) {
          if (!copied.error().reading)
            return io_failure(ApplyError::Kind::Write, target, copied.error().error);
          return store_failure(store::StoreError(store::StoreError::Kind::Read, *store.path(digest),
                                                 copied.error().error));
        }
        written = *copied == digest;
        if (!written) {
          discard_corrupt_blob(store, digest, src->get());
          if (!rewind(file->fd()))
            return io_failure(ApplyError::Kind::Write, target, platform::fs::last_error());
        }
      }
    }
    if (!written && held_at) {
      const std::string& held_path = current[*held_at].path;
      const std::string source = join(root, held_path);
      auto src = platform::fs::open_file_beneath(root_fd, held_path);
      if (!src) return io_failure(ApplyError::Kind::Write, source, src.error());
      auto copied = copy_hashing(src->get(), file->fd(), buffer);
      if (!copied) {
        return io_failure(ApplyError::Kind::Write, copied.error().reading ? source : target,
                          copied.error().error);
      }
      written = *copied == digest;
    }
    if (!written) {
      // The content changed since it was hashed: nothing holds what the entry names.
      return std::unexpected(ApplyError::missing_content(entry.path, digest));
    }
    if (::fchmod(file->fd(), entry.executable ? 0755 : 0644) != 0) {
      return io_failure(ApplyError::Kind::Write, target, platform::fs::last_error());
    }
    return placed_or_error(
        file->place(std::string(split_parent(entry.path).second), NewFile::Replace::Yes), target);
  }

  // Places a file prepared ahead of its turn (written, verified, mode set) in the entry's
  // directory. Answers false, leaving the file unplaced, when it cannot be linked there because the
  // directory lies on another file system; the caller then writes the entry itself.
  std::expected<bool, ApplyError> place_prepared(const FileEntry& entry, NewFile& file) {
    const int parent = TRY(parent_of(entry));
    auto placed =
        file.place_in(parent, std::string(split_parent(entry.path).second), NewFile::Replace::Yes);
    if (!placed && placed.error() == std::errc::cross_device_link) return false;
    TRY(placed_or_error(placed, join(root, entry.path)));
    return true;
  }

  // The directory that receives `entry`, made when it is missing, once it is known that no
  // directory stands at the entry's own name.
  std::expected<int, ApplyError> parent_of(const FileEntry& entry) {
    const auto [parent_rel, name] = split_parent(entry.path);
    auto parent = dirs_.open(parent_rel, true);
    if (!parent && (parent.error() == std::errc::file_exists ||
                    parent.error() == std::errc::not_a_directory)) {
      // Something that is not a directory stands on the way: it makes room, and the directory is
      // made in its place.
      std::optional<ApplyError> refused;
      parent =
          dirs_.open(parent_rel, true, [&](int dir, const std::string& n, std::string_view at) {
            auto cleared = make_room(dir, n, at);
            if (cleared) return std::expected<void, std::error_code>{};
            refused.emplace(std::move(cleared.error()));
            return std::expected<void, std::error_code>(
                std::unexpect, std::error_code(ENOTDIR, std::system_category()));
          });
      if (refused) return std::unexpected(std::move(*refused));
    }
    if (!parent)
      return io_failure(ApplyError::Kind::CreateDir, join(root, parent_rel), parent.error());
    if (platform::fs::node_type_at(*parent, std::string(name)) ==
        platform::fs::NodeType::Directory) {
      TRY(make_room_for_file(*parent, std::string(name), entry.path));
    }
    return *parent;
  }

  static std::expected<void, ApplyError> placed_or_error(
      const std::expected<void, std::error_code>& placed, const std::string& target) {
    if (placed) return {};
    const auto kind = placed.error() == std::errc::is_a_directory ? ApplyError::Kind::Remove
                                                                  : ApplyError::Kind::Write;
    return io_failure(kind, target, placed.error());
  }

  // Removes `name` in `dir` (at `at` below the root), which stands where a directory must be and is
  // not one. A path the manifest names as a file stays, and the directory is refused as it would
  // be without this. A file the scan kept is first copied into the store when it holds content
  // the tree is to be written from, so that no entry loses its source.
  std::expected<void, ApplyError> make_room(int dir, const std::string& name, std::string_view at) {
    if (names_file(at)) {
      return io_failure(ApplyError::Kind::CreateDir, join(root, at),
                        std::error_code(EEXIST, std::system_category()));
    }
    const std::optional<std::size_t> scanned = TRY(going(at));
    if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) {
      return io_failure(ApplyError::Kind::Remove, join(root, at), platform::fs::last_error());
    }
    gone(at, scanned);
    return {};
  }

  // Removes the directory `name` in `dir` (at `at` below the root), which stands where the manifest
  // needs a file, with everything below it. A manifest that also needs something below that path
  // is refused as a directory at a file's place always was. Every file below that the scan kept and
  // whose content the manifest wants is copied into the store first, and counts as deleted; every
  // other entry that is not a directory is counted and reported as it goes.
  std::expected<void, ApplyError> make_room_for_file(int dir, const std::string& name,
                                                     std::string_view at) {
    if (needs_below(at)) {
      return io_failure(ApplyError::Kind::Remove, join(root, at),
                        std::error_code(EISDIR, std::system_category()));
    }
    std::vector<std::pair<std::string, std::optional<std::size_t>>> below;
    {
      const int raw = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (raw < 0) return io_failure(ApplyError::Kind::Remove, join(root, at), last_error());
      const Fd sub(raw);
      TRY(list_below(sub.get(), std::string(at), below));
    }
    if (auto removed = platform::fs::remove_tree_at(dir, name);
        !removed && removed.error() != std::errc::no_such_file_or_directory) {
      return io_failure(ApplyError::Kind::Remove, join(root, at), removed.error());
    }
    for (const auto& [rel, scanned] : below) gone(rel, scanned);
    return {};
  }

  // Appends every entry below the open directory `dir` (at `at` below the root) that is not a
  // directory, with its scanned entry if the scan kept it, after keeping what the manifest wants
  // from it in the store. Links are listed, never followed.
  std::expected<void, ApplyError> list_below(
      int dir, const std::string& at,
      std::vector<std::pair<std::string, std::optional<std::size_t>>>& out) {
    auto entries = platform::fs::read_directory(dir);
    if (!entries) return io_failure(ApplyError::Kind::Remove, join(root, at), entries.error());
    for (const platform::fs::DirEntry& e : *entries) {
      std::string rel = at + "/" + e.name;
      if (platform::fs::node_type_at(dir, e.name) == platform::fs::NodeType::Directory) {
        const int raw =
            ::openat(dir, e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (raw < 0) return io_failure(ApplyError::Kind::Remove, join(root, rel), last_error());
        const Fd sub(raw);
        TRY(list_below(sub.get(), rel, out));
        continue;
      }
      const std::optional<std::size_t> scanned = TRY(going(rel));
      out.emplace_back(std::move(rel), scanned);
    }
    return {};
  }

  // Before the entry at `at` is removed to make room: its scanned entry, if the scan kept it, whose
  // content is first copied into the store when the manifest wants it and the tree is to be written
  // from this file.
  std::expected<std::optional<std::size_t>, ApplyError> going(std::string_view at) {
    const std::optional<std::size_t> scanned = ByPath(current).find(at);
    if (!scanned) return scanned;
    const FileEntry& was = current[*scanned];
    if (held.find(was.digest) == scanned && wanted(was.digest) && !store.has(was.digest)) {
      if (auto src = platform::fs::open_file_beneath(root_fd, was.path)) {
        auto put = store.put_from(was.digest, src->get(), join(root, was.path));
        if (!put && put.error().kind != store::StoreError::Kind::DigestMismatch &&
            put.error().kind != store::StoreError::Kind::Read) {
          return store_failure(std::move(put.error()));
        }
      }
    }
    return scanned;
  }

  // After the entry at `at` was removed to make room: a scanned file counts as deleted with the
  // rest; anything else is counted here and reported.
  void gone(std::string_view at, std::optional<std::size_t> scanned) {
    if (scanned) {
      in_the_way[*scanned] = true;
      return;
    }
    ++unkept_removed;
    if (made_room) made_room(platform::text::to_utf8_lossy(join(root, at)));
  }

  static std::error_code last_error() { return platform::fs::last_error(); }

  // Whether the manifest names `path` as a file; the set is made the first time it is asked.
  bool names_file(std::string_view path) {
    if (!manifest_paths_) {
      manifest_paths_.emplace();
      for (const FileEntry& e : manifest.entries) manifest_paths_->insert(e.path);
    }
    return manifest_paths_->contains(path);
  }

  // Whether the manifest names a file below the directory `path`; the set of the directories it
  // needs is made the first time it is asked.
  bool needs_below(std::string_view path) {
    if (!manifest_dirs_) {
      manifest_dirs_.emplace();
      for (const FileEntry& e : manifest.entries) {
        std::string_view dir = e.path;
        for (auto slash = dir.rfind('/'); slash != std::string_view::npos; slash = dir.rfind('/')) {
          dir = dir.substr(0, slash);
          if (!manifest_dirs_->insert(dir).second) break;
        }
      }
    }
    return manifest_dirs_->contains(path);
  }

  // Whether the manifest wants the content `digest` anywhere; the set is made the first time it is
  // asked.
  bool wanted(const Digest& digest) {
    if (!manifest_digests_) {
      manifest_digests_.emplace();
      for (const FileEntry& e : manifest.entries) manifest_digests_->insert(e.digest.text());
    }
    return manifest_digests_->contains(digest.text());
  }

  std::expected<void, ApplyError> remove(const std::string& rel) {
    const auto [parent_rel, name] = split_parent(rel);
    auto parent = dirs_.open(parent_rel, false);
    if (!parent) return io_failure(ApplyError::Kind::Remove, join(root, rel), parent.error());
    if (::unlinkat(*parent, std::string(name).c_str(), 0) != 0) {
      return io_failure(ApplyError::Kind::Remove, join(root, rel), platform::fs::last_error());
    }
    return {};
  }

  DirCache dirs_{root_fd};
  std::optional<std::unordered_set<std::string_view>> manifest_paths_ = std::nullopt;
  std::optional<std::unordered_set<std::string_view>> manifest_dirs_ = std::nullopt;
  std::optional<std::unordered_set<std::string>> manifest_digests_ = std::nullopt;
};

// Prepares the files of a commit on a few helper threads, a bounded distance ahead of the calling
// thread, which still places every file itself, in manifest order. A helper only does what leaves
// the tree as it is: it copies content from the store into an unnamed file made in the root
// directory (so it need not wait for the entry's directory to exist), verifying every byte and
// setting the mode; the calling thread links it in under its name. Anything else (content not in
// the store or not matching, a file system without unnamed files, any error) leaves the entry
// unprepared, and the calling thread then writes it itself exactly as it would without helpers, so
// answers, errors and their order do not change. Prepared files after a failing entry are dropped
// unnamed.
class Preparer {
 public:
  Preparer(platform::async::BlockingPool& pool, const store::Store& store, int root_fd,
           const std::vector<const FileEntry*>& entries)
      : store_(store),
        root_fd_(root_fd),
        entries_(entries),
        results_(std::min(entries.size(), kAhead)),
        states_(std::min(entries.size(), kAhead)) {
    // Helpers come from the blocking pool; any that it is too busy to start in time leave their
    // share to the calling thread.
    const std::size_t helpers =
        std::min<std::size_t>(entries.size() / kMinEntriesPerHelper, kHelpers);
    helpers_ = platform::async::Helpers(pool, helpers, [this] { work(); });
  }

  Preparer(const Preparer&) = delete;
  Preparer& operator=(const Preparer&) = delete;

  ~Preparer() {
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    window_.notify_all();  // wakes helpers held back by the window
    helpers_.join();
  }

  // The prepared file of entry `i`, once ready; none when the caller must write it itself.
  std::optional<NewFile> take(std::size_t i) {
    std::size_t expected = i;
    if (next_.compare_exchange_strong(expected, i + 1)) return std::nullopt;  // not started
    std::atomic<State>& state = states_[i % kAhead];
    if (state.load() == State::Pending) {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [&] { return state.load() != State::Pending; });
    }
    if (state.load() != State::Prepared) return std::nullopt;
    return std::move(results_[i % kAhead]);
  }

  // Entry `i` has been handled by the caller: its slot is free for entry i + kAhead, which no
  // helper starts before this.
  void done(std::size_t i) {
    results_[i % kAhead].reset();
    {
      const std::lock_guard lock(mutex_);
      states_[i % kAhead].store(State::Pending);
      done_.store(i + 1);
    }
    window_.notify_all();  // no system call unless a helper waits for the window
  }

 private:
  static constexpr std::size_t kHelpers = 4;
  static constexpr std::size_t kMinEntriesPerHelper = 8;
  // How far helpers may run ahead of the caller: each prepared file holds a descriptor, and entry
  // i's result lives in slot i % kAhead.
  static constexpr std::size_t kAhead = 128;

  enum class State : unsigned char { Pending, Prepared, Unprepared };

  void work() {
    std::vector<std::byte> buffer(kBlock);
    while (!stopping_) {
      std::size_t i = next_.load();
      if (i >= entries_.size()) return;
      if (i >= done_.load() + kAhead) {
        std::unique_lock lock(mutex_);
        window_.wait(lock, [&] { return stopping_ || next_.load() < done_.load() + kAhead; });
        continue;
      }
      if (!next_.compare_exchange_weak(i, i + 1)) continue;
      std::optional<NewFile> prepared = prepare(*entries_[i], buffer);
      if (prepared) results_[i % kAhead].emplace(std::move(*prepared));
      {
        const std::lock_guard lock(mutex_);
        states_[i % kAhead].store(prepared ? State::Prepared : State::Unprepared);
      }
      ready_.notify_one();  // no system call unless the caller waits for it
    }
  }

  std::optional<NewFile> prepare(const FileEntry& entry, std::vector<std::byte>& buffer) const {
    auto src = store_.open(entry.digest);
    if (!src) return std::nullopt;
    auto file = NewFile::create(root_fd_, 0600);
    if (!file || !file->unnamed()) return std::nullopt;
    auto copied = copy_hashing(src->get(), file->fd(), buffer);
    if (!copied || *copied != entry.digest) return std::nullopt;
    if (::fchmod(file->fd(), entry.executable ? 0755 : 0644) != 0) return std::nullopt;
    return std::move(*file);
  }

  const store::Store& store_;
  int root_fd_;
  const std::vector<const FileEntry*>& entries_;
  // Slot i % kAhead holds entry i's result, written before its state is set.
  std::vector<std::optional<NewFile>> results_;
  std::vector<std::atomic<State>> states_;
  std::atomic<std::size_t> next_ = 0;  // the next entry to start
  std::atomic<std::size_t> done_ = 0;  // entries the caller has handled
  std::atomic<bool> stopping_ = false;
  // Waits block in the kernel rather than spin: the caller for a slot's state (ready_), helpers for
  // the window to move on (window_). Changes they wait for are made holding mutex_.
  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable window_;
  platform::async::Helpers helpers_;  // last: joined before the rest goes
};

std::expected<std::vector<std::pair<std::string, unsigned char>>, std::error_code> list(int dir) {
  auto listed = platform::fs::read_directory(dir);
  if (!listed) return std::unexpected(listed.error());
  std::vector<std::pair<std::string, unsigned char>> out;
  out.reserve(listed->size());
  for (auto& e : *listed) out.emplace_back(std::move(e.name), e.type);
  return out;
}

// Whether `name` in `dir` is a directory by its own type (links are not).
bool is_subdirectory(int dir, const std::string& name, unsigned char dtype) {
  if (dtype == DT_DIR) return true;
  if (dtype != DT_UNKNOWN) return false;
  struct stat st;
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

// Depth first, so that a directory whose only contents were empty directories is empty by the
// time it is looked at.
std::expected<void, ApplyError> prune_below(int dir, const std::string& path) {
  auto entries = list(dir);
  if (!entries) return {};
  for (const auto& [name, dtype] : *entries) {
    if (is_skipped_name(name) || !platform::text::is_valid_utf8(name)) continue;
    if (!is_subdirectory(dir, name, dtype)) continue;
    const int raw = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (raw < 0) continue;  // cannot be listed: skipped
    Fd sub(raw);
    const std::string sub_path = join(path, name);
    TRY(prune_below(sub.get(), sub_path));
    auto left = list(sub.get());
    if (!left || !left->empty()) continue;
    if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0) {
      return io_failure(ApplyError::Kind::Remove, sub_path, platform::fs::last_error());
    }
  }
  return {};
}

std::expected<void, ApplyError> collect_below(int dir, const std::string& path,
                                              std::vector<std::string>& out) {
  auto entries = list(dir);
  if (!entries) return {};
  for (const auto& [name, dtype] : *entries) {
    if (is_skipped_name(name) || !platform::text::is_valid_utf8(name)) continue;
    if (!is_subdirectory(dir, name, dtype)) continue;
    const int raw = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const std::string sub_path = join(path, name);
    if (raw >= 0) {
      Fd sub(raw);
      TRY(collect_below(sub.get(), sub_path, out));
    }
    out.push_back(sub_path);
  }
  return {};
}

/// Removes what the scan's walk passes over but a commit could neither delete nor write around:
/// symbolic links, and entries whose names are not UTF-8 (which no manifest can name and which
/// would fail every scan), the latter with everything below them. Ignored entries, `target` and
/// `.git` stay as the scan leaves them. Each is removed itself, in its directory opened beneath
/// the root without following any link; what a link points to is never touched. Answers how many
/// went.
std::expected<std::size_t, ApplyError> remove_unnameable(const Root& tree) {
  const std::string& root = tree.path();
  std::vector<std::string> found;
  platform::fs::WalkOptions options;
  options.skip_names.assign(std::begin(scan::kSkippedNames), std::end(scan::kSkippedNames));
  auto walked = platform::fs::walk(tree.fd(), root, options, [&](const platform::fs::WalkEntry& e) {
    const std::string_view parent = e.path.substr(0, e.path.size() - e.name.size());
    // Below a name that is not UTF-8 everything goes with it.
    if (!platform::text::is_valid_utf8(parent)) return true;
    if (!platform::text::is_valid_utf8(e.name) || e.type == platform::fs::EntryType::Symlink)
      found.emplace_back(e.path);
    return true;
  });
  if (!walked) return scan_failure(root, scan::ScanError::walk_failed(root, walked.error()));
  if (found.empty()) return 0;
  for (const std::string& rel : found) {
    const auto [parent_rel, name] = split_parent(rel);
    const std::string shown = platform::text::to_utf8_lossy(join(root, rel));
    auto parent = platform::fs::open_dir_beneath(tree.fd(), parent_rel);
    if (!parent) return io_failure(ApplyError::Kind::Remove, shown, parent.error());
    auto removed = platform::fs::remove_tree_at(parent->get(), std::string(name));
    if (!removed && removed.error() != std::errc::no_such_file_or_directory) {
      return io_failure(ApplyError::Kind::Remove, shown, removed.error());
    }
  }
  return found.size();
}

/// How many manifest entries each entry stands for. A path the manifest names more than once is
/// settled by its last entry, in plan and commit alike: that entry stands for every entry of its
/// path (each is counted as it is), and the earlier ones stand for none, so they are neither asked
/// for nor written, and a repeated commit finds the tree as the last one left it. Empty when no
/// path is named twice.
std::vector<std::uint32_t> weights(const std::vector<FileEntry>& entries) {
  // Manifests mostly come sorted by path, which shows at once that no path is named twice.
  bool ascending = true;
  for (std::size_t i = 1; i < entries.size() && ascending; ++i)
    ascending = entries[i - 1].path < entries[i].path;
  if (ascending) return {};
  std::vector<std::uint32_t> order(entries.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::ranges::sort(order, [&](std::uint32_t a, std::uint32_t b) {
    const auto by_path = entries[a].path <=> entries[b].path;
    return by_path < 0 || (by_path == 0 && a < b);
  });
  std::vector<std::uint32_t> weight(entries.size(), 0);
  bool repeated = false;
  for (std::size_t i = 0; i < order.size();) {
    std::size_t end = i + 1;
    while (end < order.size() && entries[order[end]].path == entries[order[i]].path) ++end;
    weight[order[end - 1]] = static_cast<std::uint32_t>(end - i);
    repeated = repeated || end - i > 1;
    i = end;
  }
  if (!repeated) return {};
  return weight;
}

/// Whether the kernel takes `rel` whole as a path (shorter than PATH_MAX with its terminating NUL)
/// and each of its components as a name (at most NAME_MAX bytes).
bool fits_the_file_system(std::string_view rel) {
  if (rel.size() >= PATH_MAX) return false;
  while (!rel.empty()) {
    const std::size_t slash = rel.find('/');
    if (std::min(slash, rel.size()) > NAME_MAX) return false;
    if (slash == std::string_view::npos) break;
    rel.remove_prefix(slash + 1);
  }
  return true;
}

std::expected<std::vector<FileEntry>, ApplyError> scan_root(const Root& root) {
  auto entries = scan::scan(root);
  if (!entries) return scan_failure(root.path(), std::move(entries.error()));
  return std::move(*entries);
}

// Every path a manifest names is checked before anything is read or changed.
std::expected<void, ApplyError> check_paths(const std::string& root, const TreeManifest& manifest) {
  for (const FileEntry& e : manifest.entries) {
    if (!is_safe_path(e.path)) {
      return std::unexpected(ApplyError::unsafe_path(e.path));
    }
  }
  // Every file is read and removed later through its path relative to the root, in one call: a
  // path the kernel cannot take whole, or a name longer than a directory entry may be, could be
  // written component by component yet never scanned or cleared again. Such a path is refused
  // before anything is written.
  for (const FileEntry& e : manifest.entries) {
    if (!fits_the_file_system(e.path)) {
      return io_failure(ApplyError::Kind::Write, join(root, e.path),
                        std::error_code(ENAMETOOLONG, std::system_category()));
    }
  }
  return {};
}

// The failure of a root that cannot be opened, as the scan of it would fail.
std::unexpected<ApplyError> unopened(const std::string& root, std::error_code error) {
  return scan_failure(root,
                      scan::ScanError::walk_failed(root, platform::fs::WalkError(root, error)));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Operations

bool is_safe_path(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  if (path.find('\\') != std::string_view::npos) return false;
  // A NUL byte would cut the path short at the system call: it could never name what it says.
  if (path.find('\0') != std::string_view::npos) return false;
  // The second character, counted in characters (a leading multi-byte character is one).
  std::size_t second = 1;
  const auto lead = static_cast<unsigned char>(path[0]);
  if (lead >= 0xF0) {
    second = 4;
  } else if (lead >= 0xE0) {
    second = 3;
  } else if (lead >= 0xC0) {
    second = 2;
  }
  if (second < path.size() && path[second] == ':') return false;
  std::size_t start = 0;
  while (true) {
    const auto slash = path.find('/', start);
    const std::string_view part =
        path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

std::expected<HeldContent, ApplyError> held_content(const Root& root) {
  HeldContent held;
  for (const FileEntry& e : TRY(scan_root(root)))
    held.insert_or_assign(e.digest, join(root.path(), e.path));
  return held;
}

namespace {

// What the store lacks of `manifest`, given the tree's current entries.
std::vector<Digest> not_held(const std::vector<FileEntry>& current, const store::Store& store,
                             const TreeManifest& manifest) {
  const Held held(current);
  const std::vector<std::uint32_t> weight = weights(manifest.entries);
  std::vector<Digest> lacking;
  for (std::size_t i = 0; i < manifest.entries.size(); ++i) {
    const FileEntry& e = manifest.entries[i];
    if (!weight.empty() && weight[i] == 0) continue;  // a later entry names the same path
    if (held.find(e.digest)) continue;
    if (store.has(e.digest)) continue;
    lacking.push_back(e.digest);
  }
  std::ranges::sort(lacking);
  const auto [first, last] = std::ranges::unique(lacking);
  lacking.erase(first, last);
  return lacking;
}

}  // namespace

std::expected<std::vector<Digest>, ApplyError> missing(const Root& root, const store::Store& store,
                                                       const TreeManifest& manifest) {
  return not_held(TRY(scan_root(root)), store, manifest);
}

std::expected<CommitResult, ApplyError> apply(const Root& tree, const store::Store& store,
                                              TreeManifest manifest, const MadeRoom& made_room) {
  const std::string& root = tree.path();
  TRY(check_paths(root, manifest));
  // One scan serves both as the content the tree holds and as the tree's state before the commit.
  const int root_fd = tree.fd();
  const std::vector<FileEntry> current = TRY(scan_root(tree));
  const Held held(current);

  // Classify first: which entries are written, and so which files of the tree this pass
  // overwrites (`overwritten`) and which it keeps (`named`), by the index of their scanned entry.
  CommitResult result;
  std::vector<const FileEntry*> to_write;
  to_write.reserve(manifest.entries.size());
  std::vector<bool> named(current.size());
  std::vector<bool> overwritten(current.size());
  ByPath by_path(current);
  const std::vector<std::uint32_t> weight = weights(manifest.entries);
  for (std::size_t i = 0; i < manifest.entries.size(); ++i) {
    const FileEntry& e = manifest.entries[i];
    const std::uint32_t entries = weight.empty() ? 1 : weight[i];
    if (entries == 0) continue;  // a later entry names the same path
    const std::optional<std::size_t> at = by_path.find(e.path);
    if (!at) {
      result.created += entries;
      to_write.push_back(&e);
      continue;
    }
    named[*at] = true;
    const FileEntry& now = current[*at];
    if (now.digest == e.digest && now.executable == e.executable) {
      result.unchanged += entries;
      continue;
    }
    result.updated += entries;
    overwritten[*at] = true;
    to_write.push_back(&e);
  }

  // Content taken from the tree must be what the scan saw, even when an earlier entry of this pass
  // overwrites the file that holds it (two files swapping contents): such content is copied into
  // the store, verified, before anything is written.
  std::vector<bool> preserved(current.size());
  for (const FileEntry* e : to_write) {
    const std::optional<std::size_t> held_at = held.find(e->digest);
    if (!held_at || !overwritten[*held_at]) continue;
    if (preserved[*held_at]) continue;
    preserved[*held_at] = true;
    if (store.has(e->digest)) continue;
    const std::string& held_path = current[*held_at].path;
    auto src = platform::fs::open_file_beneath(root_fd, held_path);
    if (!src) continue;  // reported when the entry is written
    auto put = store.put_from(e->digest, src->get(), join(root, held_path));
    if (!put && put.error().kind != store::StoreError::Kind::DigestMismatch &&
        put.error().kind != store::StoreError::Kind::Read) {
      return store_failure(std::move(put.error()));
    }
  }

  Commit commit{.root = root,
                .store = store,
                .root_fd = root_fd,
                .current = current,
                .held = held,
                .manifest = manifest,
                .made_room = made_room};
  {
    Preparer preparer(platform::async::blocking_pool(), store, root_fd, to_write);
    for (std::size_t i = 0; i < to_write.size(); ++i) {
      bool placed = false;
      if (auto prepared = preparer.take(i))
        placed = TRY(commit.place_prepared(*to_write[i], *prepared));
      if (!placed) TRY(commit.place(*to_write[i]));
      preparer.done(i);
    }
  }

  for (std::size_t i = 0; i < current.size(); ++i) {
    if (named[i]) continue;
    // A file that made room for a directory is gone already.
    if (!commit.in_the_way[i]) TRY(commit.remove(current[i].path));
    ++result.deleted;
  }
  result.deleted += commit.unkept_removed;
  if (result.deleted != 0) TRY(prune_empty_dirs(tree));
  return result;
}

std::expected<CommitResult, ApplyError> clear(const Root& root, const store::Store& store) {
  if (auto emptied = store.empty(); !emptied) return store_failure(std::move(emptied.error()));
  // Links are never entries, so emptying the tree by a commit would leave them, and a name that is
  // not UTF-8 fails every scan: a clear removes both first (links as links), so that it leaves an
  // empty tree the next commit can fill. The walk that finds them still reads the ignore files the
  // commit deletes.
  const std::size_t removed = TRY(remove_unnameable(root));
  const CommitResult result = TRY(apply(root, store, TreeManifest{}));
  if (removed != 0 && result.deleted == 0) TRY(prune_empty_dirs(root));
  return result;
}

std::expected<CleanResult, ApplyError> clean(const Root& root) {
  const int root_fd = root.fd();
  struct stat st;
  if (::fstatat(root_fd, "target", &st, 0) != 0 || !S_ISDIR(st.st_mode)) return CleanResult{};
  const std::string target = join(root.path(), "target");
  struct stat own;
  if (::fstatat(root_fd, "target", &own, AT_SYMLINK_NOFOLLOW) != 0) {
    return io_failure(ApplyError::Kind::Remove, target, platform::fs::last_error());
  }
  CleanResult result{.existed = true};
  if (S_ISLNK(own.st_mode)) {
    // A link to a directory: the link is removed, never what it points to, and only the link's own
    // size is freed.
    result.bytes = static_cast<std::uint64_t>(own.st_size);
  } else if (auto dir = platform::fs::open_dir_beneath(root_fd, "target")) {
    result.bytes = platform::fs::size_below(dir->get());
  }
  if (auto removed = platform::fs::remove_tree_at(root_fd, "target"); !removed) {
    return io_failure(ApplyError::Kind::Remove, target, removed.error());
  }
  return result;
}

std::expected<void, ApplyError> prune_empty_dirs(const Root& root) {
  // The root's handle is not for listing: the root is opened beneath itself for that.
  auto dir = platform::fs::open_dir_beneath(root.fd(), "");
  if (!dir) return {};
  return prune_below(dir->get(), root.path());
}

// ---------------------------------------------------------------------------------------------
// The same on a root given by its path

std::expected<std::vector<Digest>, ApplyError> missing(const std::string& root,
                                                       const store::Store& store,
                                                       const TreeManifest& manifest) {
  auto tree = Root::open(root);
  if (!tree) return not_held({}, store, manifest);
  return missing(*tree, store, manifest);
}

std::expected<CommitResult, ApplyError> apply(const std::string& root, const store::Store& store,
                                              TreeManifest manifest, const MadeRoom& made_room) {
  TRY(check_paths(root, manifest));
  auto tree = Root::open(root);
  if (!tree) return unopened(root, tree.error());
  return apply(*tree, store, std::move(manifest), made_room);
}

std::expected<CommitResult, ApplyError> clear(const std::string& root, const store::Store& store) {
  auto tree = Root::open(root);
  if (!tree) {
    if (auto emptied = store.empty(); !emptied) return store_failure(std::move(emptied.error()));
    return unopened(root, tree.error());
  }
  return clear(*tree, store);
}

std::expected<CleanResult, ApplyError> clean(const std::string& root) {
  auto tree = Root::open(root);
  if (!tree) return CleanResult{};
  return clean(*tree);
}

std::expected<HeldContent, ApplyError> held_content(const std::string& root) {
  auto tree = Root::open(root);
  if (!tree) return HeldContent{};
  return held_content(*tree);
}

std::expected<void, ApplyError> prune_empty_dirs(const std::string& root) {
  auto tree = Root::open(root);
  if (!tree) return {};
  return prune_empty_dirs(*tree);
}

std::expected<void, ApplyError> collect_dirs(const std::string& dir,
                                             std::vector<std::string>& out) {
  auto fd = platform::fs::open_directory(dir);
  if (!fd) return {};
  return collect_below(fd->get(), dir, out);
}

std::uint64_t size_of(const std::string& dir) {
  auto fd = platform::fs::open_directory(dir);
  if (!fd) return 0;
  return platform::fs::size_below(fd->get());
}

}  // namespace trov_sync::tree
