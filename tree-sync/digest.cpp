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

namespace {

// Reads the rest of `fd` in 256 KiB blocks into the hasher; a short read that brings the total to
// `size` or more ends it.
std::expected<Digest, std::error_code> digest_blocks(int fd, std::uint64_t size) {
  // Blocks of 256 KiB keep the hasher's wide SIMD paths busy while staying within the CPU caches.
  thread_local std::vector<std::byte> buffer(256 * 1024);
  Hasher hasher;
  std::uint64_t total = 0;
  while (true) {
    auto n = platform::fs::read_some(fd, buffer);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return hasher.finish();
    hasher.update(std::span(buffer).first(*n));
    total += *n;
    if (*n < buffer.size() && total >= size) return hasher.finish();
  }
}

}  // namespace

std::expected<Digest, std::error_code> digest_fd(int fd) {
  return digest_blocks(fd, static_cast<std::uint64_t>(-1));
}

std::expected<Digest, std::error_code> digest_file(int fd, std::uint64_t size) {
  return digest_blocks(fd, size);
}

}  // namespace trov_sync
