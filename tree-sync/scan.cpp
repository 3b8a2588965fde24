// File: tree-sync/scan.cpp
#include "tree-sync/scan.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "platform/fs/beneath.hpp"
#include "tree-sync/digest.hpp"
#include "tree-sync/internal/quote.hpp"

namespace trov_sync::scan {

using platform::fs::Fd;
using platform::fs::io_error_text;

std::string ScanError::message() const {
  switch (kind) {
    case Kind::Walk: return "walking " + path;
    case Kind::Read: return "reading " + path;
    case Kind::NotUtf8:
      return internal::lossy_utf8(path) + " is not valid utf-8, which a manifest path has to be";
  }
  return {};
}

std::string ScanError::report() const {
  switch (kind) {
    case Kind::Walk: return message() + ": " + walk.message();
    case Kind::Read: return message() + ": " + io_error_text(cause);
    case Kind::NotUtf8: return message();
  }
  return {};
}

std::string ScanError::debug_string() const {
  switch (kind) {
    case Kind::Walk: return "Walk(" + internal::quote(path) + ", " + walk.message() + ")";
    case Kind::Read: return "Read(" + internal::quote(path) + ", " + io_error_text(cause) + ")";
    case Kind::NotUtf8: return "NotUtf8(" + internal::quote(internal::lossy_utf8(path)) + ")";
  }
  return {};
}

namespace {

std::string join(const std::string& root, std::string_view rel) {
  if (root.ends_with('/')) return root + std::string(rel);
  return root + "/" + std::string(rel);
}

}  // namespace

std::expected<std::vector<FileEntry>, ScanError> scan(const std::string& root) {
  std::vector<FileEntry> entries;
  std::optional<ScanError> failure;
  platform::fs::WalkOptions options;
  options.skip_names.assign(std::begin(kSkippedNames), std::end(kSkippedNames));

  auto walked = platform::fs::walk(root, options, [&](const platform::fs::WalkEntry& e) {
    if (e.type != platform::fs::EntryType::File) return true;
    if (!internal::is_utf8(e.path)) {
      failure = ScanError{.kind = ScanError::Kind::NotUtf8, .path = join(root, e.path)};
      return false;
    }
    const std::string name(e.name);
    // The entry is a regular file by its own type; opening it without following a link (and
    // without blocking) keeps it that way if it is replaced meanwhile.
    const int raw = ::openat(e.dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (raw < 0) {
      if (errno == ELOOP) return true;  // replaced by a link since it was listed
      failure = ScanError{.kind = ScanError::Kind::Read, .path = join(root, e.path),
                          .cause = platform::fs::last_error()};
      return false;
    }
    Fd fd(raw);
    struct stat st;
    const bool have_status = ::fstat(fd.get(), &st) == 0;
    if (have_status && !S_ISREG(st.st_mode)) return true;  // replaced by a FIFO or the like
    auto digest = digest_fd(fd.get());
    if (!digest) {
      failure = ScanError{.kind = ScanError::Kind::Read, .path = join(root, e.path), .cause = digest.error()};
      return false;
    }
    entries.push_back(FileEntry{
        .path = std::string(e.path),
        .digest = std::move(*digest),
        .executable = have_status && (st.st_mode & 0111) != 0,
    });
    return true;
  });
  if (!walked) return std::unexpected(ScanError{.kind = ScanError::Kind::Walk, .path = root, .walk = walked.error()});
  if (failure) return std::unexpected(std::move(*failure));
  std::ranges::sort(entries, {}, &FileEntry::path);
  return entries;
}

}  // namespace trov_sync::scan
