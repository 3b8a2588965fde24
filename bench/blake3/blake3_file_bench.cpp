// File: bench/blake3/blake3_file_bench.cpp
// Hashes one file with trov_sync::digest_fd (read in blocks, no mmap, one thread), prints the
// digest in b3sum's form and, on standard error, the time and throughput.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "tree-sync/digest.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FILE\n", argv[0]);
    return 2;
  }
  const int fd = ::open(argv[1], O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::perror(argv[1]);
    return 1;
  }
  const auto start = std::chrono::steady_clock::now();
  auto digest = trov_sync::digest_fd(fd);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const off_t size = ::lseek(fd, 0, SEEK_END);
  ::close(fd);
  if (!digest) {
    std::fprintf(stderr, "%s: %s\n", argv[1], digest.error().message().c_str());
    return 1;
  }
  std::printf("%s  %s\n", digest->text().c_str(), argv[1]);
  std::fprintf(stderr, "hashed %lld bytes in %.3f s: %.2f GiB/s\n", static_cast<long long>(size),
               seconds, static_cast<double>(size) / seconds / (1 << 30));
  return 0;
}
