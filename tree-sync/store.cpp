// File: tree-sync/store.cpp
#include "tree-sync/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <vector>

#include "platform/base/try.hpp"
#include "platform/text/rust_debug.hpp"

namespace trov_sync::store {

using platform::fs::Fd;
using platform::fs::last_error;
using platform::fs::NewFile;

namespace {

constexpr std::size_t kBlock = 256 * 1024;

StoreError error(StoreError::Kind kind, std::string subject, std::error_code cause = {}) {
  return StoreError(kind, std::move(subject), cause);
}

// What was being done when the disk failed, as an I/O error names it; nothing for the refusals of
// content, which have no system error behind them.
std::optional<std::string_view> action_of(StoreError::Kind kind) {
  switch (kind) {
    case StoreError::Kind::MalformedDigest:
    case StoreError::Kind::DigestMismatch:
      return std::nullopt;
    case StoreError::Kind::CreateDir:
      return "creating";
    case StoreError::Kind::Write:
      return "writing";
    case StoreError::Kind::Read:
      return "reading";
    case StoreError::Kind::Empty:
      return "emptying";
  }
  return std::nullopt;
}

// Creates `path` and its missing ancestors (mode 0777 before the umask); answers whether the last
// component was created by this call.
std::expected<bool, std::error_code> make_dirs(const std::string& path) {
  if (::mkdir(path.c_str(), 0777) == 0) return true;
  if (errno == EEXIST) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return false;
    return std::unexpected(std::error_code(EEXIST, std::system_category()));
  }
  if (errno != ENOENT) return std::unexpected(last_error());
  const auto parent = std::filesystem::path(path).parent_path();
  if (parent.empty() || parent == path) return std::unexpected(last_error());
  if (auto r = make_dirs(parent.string()); !r) return r;
  if (::mkdir(path.c_str(), 0777) == 0) return true;
  if (errno == EEXIST) return false;
  return std::unexpected(last_error());
}

struct Target {
  std::string dir_path;
  std::string name;
  std::string file_path;
};

Target target_of(const std::string& root, const Digest& digest) {
  const std::string t = digest.text();
  std::string dir = root.ends_with('/') ? root + t.substr(0, 2) : root + "/" + t.substr(0, 2);
  std::string name = t.substr(2);
  std::string file = dir + "/" + name;
  return {std::move(dir), std::move(name), std::move(file)};
}

// Gives a finished blob its name. When a file already stands there it is content stored earlier
// (blobs are only ever named once complete); it is kept unless its size shows it is not this
// content, in which case it is replaced in one step.
std::expected<void, std::error_code> name_blob(NewFile& file, int dir, const std::string& name,
                                               std::uint64_t size) {
  auto placed = file.place(name, NewFile::Replace::No);
  if (placed || placed.error() != std::errc::file_exists) return placed;
  struct stat st;
  if (::fstatat(dir, name.c_str(), &st, 0) == 0 && S_ISREG(st.st_mode) &&
      static_cast<std::uint64_t>(st.st_size) == size) {
    return {};
  }
  return file.place(name, NewFile::Replace::Yes);
}

}  // namespace

StoreError::StoreError(Kind kind, std::string subject, std::error_code error)
    : kind(kind), subject(std::move(subject)) {
  if (auto action = action_of(kind)) io_.emplace(*action, this->subject, error);
}

std::string StoreError::message() const {
  if (io_) return io_->message();
  if (kind == Kind::MalformedDigest) return "'" + subject + "' is not a well formed digest";
  return "content for " + subject + " does not match its digest";
}

std::string StoreError::debug_string() const {
  static constexpr const char* kNames[] = {"MalformedDigest", "DigestMismatch", "CreateDir",
                                           "Write",           "Read",           "Empty"};
  std::string out = kNames[static_cast<int>(kind)];
  if (!io_) return out + "(Digest(" + platform::text::debug_quote(subject) + "))";
  return out + "(" + platform::text::debug_quote(subject) + ", " +
         platform::system_error_text(io_->code()) + ")";
}

std::expected<std::string, StoreError> Store::path(const Digest& digest) const {
  if (!digest.is_well_formed()) {
    return std::unexpected(error(StoreError::Kind::MalformedDigest, digest.text()));
  }
  return target_of(root_, digest).file_path;
}

bool Store::has(const Digest& digest) const {
  if (!digest.is_well_formed()) return false;
  struct stat st;
  return ::stat(target_of(root_, digest).file_path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::expected<platform::fs::Fd, StoreError> Store::open(const Digest& digest) const {
  const std::string file = TRY(path(digest));
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(error(StoreError::Kind::Read, file, last_error()));
  return Fd(fd);
}

std::expected<std::string, StoreError> Store::get(const Digest& digest) const {
  const std::string file = TRY(path(digest));
  Fd fd = TRY(open(digest));
  std::string out;
  struct stat st;
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0)
    out.reserve(static_cast<std::size_t>(st.st_size));
  std::vector<std::byte> buffer(kBlock);
  while (true) {
    auto n = platform::fs::read_some(fd.get(), buffer);
    if (!n) return std::unexpected(error(StoreError::Kind::Read, file, n.error()));
    if (*n == 0) break;
    out.append(reinterpret_cast<const char*>(buffer.data()), *n);
  }
  return out;
}

std::expected<void, StoreError> Store::put(const Digest& digest,
                                           std::span<const std::byte> bytes) const {
  // The digest is checked before anything on disk is touched, so a refused upload changes nothing.
  if (digest_bytes(bytes) != digest) {
    return std::unexpected(error(StoreError::Kind::DigestMismatch, digest.text()));
  }
  const Target t = target_of(root_, digest);
  if (auto made = make_dirs(t.dir_path); !made) {
    return std::unexpected(error(StoreError::Kind::CreateDir, t.dir_path, made.error()));
  }
  auto dir = platform::fs::open_directory(t.dir_path);
  if (!dir) return std::unexpected(error(StoreError::Kind::CreateDir, t.dir_path, dir.error()));
  auto file = NewFile::create(dir->get(), 0666);
  if (!file) return std::unexpected(error(StoreError::Kind::Write, t.file_path, file.error()));
  if (auto w = platform::fs::write_all(file->fd(), bytes); !w) {
    return std::unexpected(error(StoreError::Kind::Write, t.file_path, w.error()));
  }
  if (auto n = name_blob(*file, dir->get(), t.name, bytes.size()); !n) {
    return std::unexpected(error(StoreError::Kind::Write, t.file_path, n.error()));
  }
  return {};
}

Store::Upload Store::deliver(const Digest& digest) const {
  Upload upload(digest);
  // No content can match a malformed digest: it is hashed and refused, and nothing is created.
  if (!digest.is_well_formed()) return upload;
  Target t = target_of(root_, digest);
  upload.dir_path_ = std::move(t.dir_path);
  upload.file_path_ = std::move(t.file_path);
  // The digest's directory usually exists already: open it first and create it only when missing.
  auto dir = platform::fs::open_directory(upload.dir_path_);
  if (!dir) {
    auto made = make_dirs(upload.dir_path_);
    if (!made) {
      upload.failed_ = error(StoreError::Kind::CreateDir, upload.dir_path_, made.error());
      return upload;
    }
    upload.created_dir_ = *made;
    dir = platform::fs::open_directory(upload.dir_path_);
  }
  if (!dir) {
    upload.failed_ = error(StoreError::Kind::CreateDir, upload.dir_path_, dir.error());
    return upload;
  }
  upload.dir_ = std::move(*dir);
  auto file = NewFile::create(upload.dir_.get(), 0666);
  if (!file) {
    upload.failed_ = error(StoreError::Kind::Write, upload.file_path_, file.error());
    return upload;
  }
  upload.file_.emplace(std::move(*file));
  return upload;
}

std::expected<Store::Upload, StoreError> Store::begin_put(const Digest& digest) const {
  if (!digest.is_well_formed()) {
    return std::unexpected(error(StoreError::Kind::DigestMismatch, digest.text()));
  }
  Upload upload = deliver(digest);
  if (upload.failed_) {
    StoreError failure = *upload.failed_;
    upload.done_ = true;
    upload.abandon();
    return std::unexpected(std::move(failure));
  }
  return upload;
}

std::expected<void, StoreError> Store::Upload::append(std::span<const std::byte> bytes) {
  hasher_.update(bytes);
  if (failed_) return std::unexpected(*failed_);
  if (!file_) return {};
  if (auto w = platform::fs::write_all(file_->fd(), bytes); !w) {
    failed_ = error(StoreError::Kind::Write, file_path_, w.error());
    return std::unexpected(*failed_);
  }
  return {};
}

std::expected<void, StoreError> Store::Upload::finish() {
  done_ = true;
  if (hasher_.finish() != digest_) {
    // Dropping the file leaves nothing; the directory goes too when this upload made it (it stays
    // when another upload has put something in it meanwhile).
    abandon();
    return std::unexpected(error(StoreError::Kind::DigestMismatch, digest_.text()));
  }
  if (failed_) {
    abandon();
    return std::unexpected(*failed_);
  }
  struct stat st;
  const std::uint64_t size =
      ::fstat(file_->fd(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  const std::string name = digest_.text().substr(2);
  if (auto n = name_blob(*file_, dir_.get(), name, size); !n) {
    abandon();
    return std::unexpected(error(StoreError::Kind::Write, file_path_, n.error()));
  }
  return {};
}

Store::Upload::Upload(Upload&& other) noexcept
    : digest_(std::move(other.digest_)),
      dir_path_(std::move(other.dir_path_)),
      file_path_(std::move(other.file_path_)),
      dir_(std::move(other.dir_)),
      file_(std::move(other.file_)),
      hasher_(other.hasher_),
      failed_(std::move(other.failed_)),
      created_dir_(other.created_dir_),
      done_(other.done_) {
  // What is left behind owns nothing: its end must not remove the directory.
  other.file_.reset();
  other.done_ = true;
}

void Store::Upload::abandon() {
  // The unplaced file goes first, so that the directory can be empty.
  file_.reset();
  if (created_dir_) ::rmdir(dir_path_.c_str());
}

Store::Upload::~Upload() {
  // An abandoned upload leaves no empty directory of its own making behind either.
  if (!done_) abandon();
}

std::expected<void, StoreError> Store::put_from(const Digest& digest, int fd,
                                                const std::string& source_path) const {
  Upload upload = TRY(begin_put(digest));
  std::vector<std::byte> buffer(kBlock);
  while (true) {
    auto n = platform::fs::read_some(fd, buffer);
    if (!n) return std::unexpected(error(StoreError::Kind::Read, source_path, n.error()));
    if (*n == 0) break;
    TRY(upload.append(std::span(buffer).first(*n)));
  }
  return upload.finish();
}

std::expected<void, StoreError> Store::empty() const {
  std::filesystem::path root(root_);
  // A trailing slash names the same directory.
  while (root.has_relative_path() && root.filename().empty()) root = root.parent_path();
  const std::string name = root.filename().string();
  if (name.empty() || name == "." || name == "..") {
    return std::unexpected(
        error(StoreError::Kind::Empty, root_, std::error_code(EINVAL, std::system_category())));
  }
  std::string parent = root.parent_path().string();
  if (parent.empty()) parent = ".";
  auto dir = platform::fs::open_directory(parent);
  if (!dir) {
    if (dir.error() == std::errc::no_such_file_or_directory) return {};
    return std::unexpected(error(StoreError::Kind::Empty, root_, dir.error()));
  }
  auto removed = platform::fs::remove_tree_at(dir->get(), name);
  if (!removed && removed.error() != std::errc::no_such_file_or_directory) {
    return std::unexpected(error(StoreError::Kind::Empty, root_, removed.error()));
  }
  return {};
}

}  // namespace trov_sync::store
