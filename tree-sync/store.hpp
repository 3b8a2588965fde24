// File: tree-sync/store.hpp
// The content store: blobs named by the BLAKE3 digest of their content, waiting in one directory
// until a commit copies them into the tree. The content of digest `3fab…` lives in the file named
// by the digest's last 62 characters inside the directory `3f` under the store's root.
//
// A blob is never written in place: it is written to an unnamed (or hidden temporary) file in the
// digest's directory, hashed as it arrives, and only given its name once it is complete and hashes
// to that name. A refused or interrupted upload leaves nothing behind, and a duplicate upload never
// truncates content that a commit is reading.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <system_error>

#include "platform/base/error.hpp"
#include "platform/fs/beneath.hpp"
#include "platform/fs/fd.hpp"
#include "tree-sync/digest.hpp"

namespace trov_sync::store {

/// The error of the content store. The failures of the disk (CreateDir, Write, Read, Empty) are
/// a `platform::IoError` ("creating {}", "writing {}", "reading {}", "emptying {}" with the system
/// error as cause); the refusals of content (MalformedDigest, DigestMismatch) have no cause.
class StoreError {
 public:
  enum class Kind : std::uint8_t { MalformedDigest, DigestMismatch, CreateDir, Write, Read, Empty };

  /// `subject` is the digest (MalformedDigest, DigestMismatch) or the path (the other kinds);
  /// `error` is the operating-system error of the other kinds.
  StoreError(Kind kind, std::string subject, std::error_code error = {});

  Kind kind;
  /// The digest (MalformedDigest, DigestMismatch) or the path (the other kinds).
  std::string subject;

  /// The error's own text: "'{}' is not a well formed digest", "content for {} does not match its
  /// digest", "creating {}", "writing {}", "reading {}", "emptying {}".
  std::string message() const;
  /// The operating-system error behind a failure of the disk; none for the other kinds.
  const platform::Cause* cause() const { return io_ ? io_->cause() : nullptr; }
  /// The operating-system error behind a failure of the disk; empty for the other kinds.
  std::error_code code() const { return io_ ? io_->code() : std::error_code(); }
  /// The variant name with its fields, e.g. `Read("/store/3f/ab…", No such file … (os error 2))`.
  std::string debug_string() const;

 private:
  std::optional<platform::IoError> io_;
};

/// The content store over one directory. A plain value: it holds no open files, no cache and no
/// lock, and every operation goes to the file system, so one store may be used from many threads.
class Store {
 public:
  explicit Store(std::string root) : root_(std::move(root)) {}

  const std::string& root() const { return root_; }

  /// The path of a digest's file, or MalformedDigest. Touches no file.
  std::expected<std::string, StoreError> path(const Digest& digest) const;

  /// Whether a regular file stands at the digest's path (links followed); false for a malformed
  /// digest or a status that cannot be read. The content is not hashed again.
  bool has(const Digest& digest) const;

  /// The whole content of a stored digest, as read (not hashed again).
  std::expected<std::string, StoreError> get(const Digest& digest) const;

  /// Opens a stored digest's file for reading, for callers that stream (and verify) the content.
  std::expected<platform::fs::Fd, StoreError> open(const Digest& digest) const;

  /// Stores `bytes` under `digest` after checking that they hash to it: DigestMismatch (for a
  /// malformed digest too) before anything on disk is touched. Storing content already stored
  /// succeeds.
  std::expected<void, StoreError> put(const Digest& digest, std::span<const std::byte> bytes) const;
  std::expected<void, StoreError> put(const Digest& digest, std::string_view bytes) const {
    return put(digest, std::as_bytes(std::span(bytes)));
  }

  /// Removes the store's directory and everything below it (links removed, not followed); a root
  /// that does not exist is success. The next `put` creates what it needs.
  std::expected<void, StoreError> empty() const;

  class Upload;
  /// Starts storing content that arrives in pieces (a streamed request body). A malformed digest is
  /// refused at once with DigestMismatch, since no content can match it.
  std::expected<Upload, StoreError> begin_put(const Digest& digest) const;

  /// Starts storing content that arrives in pieces with exactly the answers `put` gives for the
  /// whole: every piece is hashed even when the file cannot be created or written, and `finish`
  /// answers DigestMismatch (a malformed digest included, with nothing on disk touched) before any
  /// failure to create the directory (CreateDir) or to create or write the file (Write).
  Upload deliver(const Digest& digest) const;

  /// Stores the rest of the open file `fd` under `digest` when it hashes to it (DigestMismatch
  /// otherwise, nothing left behind); a read failure is `Read` with `source_path`.
  std::expected<void, StoreError> put_from(const Digest& digest, int fd,
                                           const std::string& source_path) const;

 private:
  std::string root_;
};

/// Content being stored piece by piece; see `Store::begin_put`. Dropping it without `finish`
/// abandons the upload and leaves nothing behind.
class Store::Upload {
 public:
  /// Hashes and writes the next piece. After a failure to write (or, for `deliver`, to create the
  /// file) pieces are still hashed but no longer written, and the failure is answered again.
  std::expected<void, StoreError> append(std::span<const std::byte> bytes);
  std::expected<void, StoreError> append(std::string_view bytes) {
    return append(std::as_bytes(std::span(bytes)));
  }
  /// Checks the digest of everything appended and, when it matches, gives the blob its name;
  /// otherwise DigestMismatch and nothing is left behind. A match after a failure to create or
  /// write the file answers that failure, again leaving nothing behind.
  std::expected<void, StoreError> finish();

  Upload(Upload&& other) noexcept;
  ~Upload();

 private:
  friend class Store;
  explicit Upload(Digest digest) : digest_(std::move(digest)) {}
  /// Removes the digest's directory when this upload created it and it is still empty.
  void abandon();

  Digest digest_;
  std::string dir_path_;
  std::string file_path_;
  platform::fs::Fd dir_;
  std::optional<platform::fs::NewFile> file_;
  Hasher hasher_;
  /// The first failure to create the directory or to create or write the file.
  std::optional<StoreError> failed_;
  bool created_dir_ = false;
  bool done_ = false;
};

}  // namespace trov_sync::store
