// File: tree-sync/digest.hpp
// BLAKE3 digests of content, written as 64 lower-case hexadecimal characters: the one place where
// the synchronization engine turns bytes into a `Digest`.
#pragma once

#include <blake3.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <system_error>

#include "api-types/records.hpp"

namespace trov_sync {

using trov_api_types_versions::v1::Digest;

/// Hashes content that arrives in pieces (a streamed upload, a file read in blocks).
class Hasher {
 public:
  Hasher();
  void update(std::span<const std::byte> bytes);
  void update(std::string_view bytes) { update(std::as_bytes(std::span(bytes))); }
  /// The digest of everything given so far; the hasher may go on taking bytes afterwards.
  Digest finish() const;

 private:
  blake3_hasher state_;
};

/// The BLAKE3 digest (standard unkeyed hash, 32-byte output) of `bytes` in lower-case hexadecimal.
Digest digest_bytes(std::span<const std::byte> bytes);
inline Digest digest_bytes(std::string_view bytes) {
  return digest_bytes(std::as_bytes(std::span(bytes)));
}

/// The digest of everything from `fd`'s current position to its end, read in 256 KiB blocks (the
/// way the tree scan hashes files); the read error when one fails.
std::expected<Digest, std::error_code> digest_fd(int fd);

/// The same for a regular file whose status gave `size` bytes: a read that comes back short once
/// `size` bytes have arrived is taken as the end, sparing the read that would answer nothing (a
/// file that has grown meanwhile is read on to its new end).
std::expected<Digest, std::error_code> digest_file(int fd, std::uint64_t size);

}  // namespace trov_sync
