// File: tree-sync/digest.cpp
#include "tree-sync/digest.hpp"

#include <string>
#include <vector>

#include "platform/fs/beneath.hpp"

namespace trov_sync {

Hasher::Hasher() { blake3_hasher_init(&state_); }

void Hasher::update(std::span<const std::byte> bytes) {
  blake3_hasher_update(&state_, bytes.data(), bytes.size());
}

Digest Hasher::finish() const {
  static_assert(BLAKE3_OUT_LEN == sizeof(Digest::Bytes));
  Digest::Bytes out;
  blake3_hasher_finalize(&state_, out.data(), out.size());
  return Digest(out);
}

Digest digest_bytes(std::span<const std::byte> bytes) {
  Hasher h;
  h.update(bytes);
  return h.finish();
}

std::expected<Digest, std::error_code> digest_fd(int fd) {
  // Blocks of 256 KiB keep the hasher's wide SIMD paths busy while staying within the CPU caches.
  thread_local std::vector<std::byte> buffer(256 * 1024);
  Hasher hasher;
  while (true) {
    auto n = platform::fs::read_some(fd, buffer);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return hasher.finish();
    hasher.update(std::span(buffer).first(*n));
  }
}

}  // namespace trov_sync
