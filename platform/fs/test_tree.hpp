// File: platform/fs/test_tree.hpp
// Test helpers: the scoped temporary directory and small file writers.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/pinned.hpp"
#include "platform/testing/temp_dir.hpp"

namespace platform::fs::testing {

/// The tests' one temporary directory.
using platform::testing::TempDir;

/// Writes `content` to `path`, creating parent directories, and sets `mode`.
inline void write_file(const std::string& path, std::string_view content, mode_t mode = 0644) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  out.close();
  ::chmod(path.c_str(), mode);
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

/// What could be read of a file that may vanish while it is read (see platform/testing).
using platform::testing::read_vanishing_file;

/// A memory figure of process `pid` from its status file ("VmRSS", "VmHWM"), in KiB; 0 if absent
/// (the process gone included).
inline long memory_kib(pid_t pid, const std::string& field) {
  const std::string status = read_vanishing_file("/proc/" + std::to_string(pid) + "/status");
  const auto at = status.find("\n" + field + ":");
  if (at == std::string::npos) return 0;
  return std::strtol(status.c_str() + at + field.size() + 2, nullptr, 10);
}

inline mode_t mode_of(const std::string& path) {
  struct stat st{};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

/// Renames files to and fro in a directory of its own, on `threads` threads, from its construction
/// until it is destroyed. Any rename on the machine that races an openat2 resolving ".." beneath a
/// root (RESOLVE_BENEATH) makes that call fail with EAGAIN, so readers beneath a root meet what a
/// busy agent's neighbours (builds, editors saving files) cause.
class RenameStorm {
 public:
  explicit RenameStorm(int threads) {
    for (int t = 0; t < threads; ++t) {
      const std::string a = (dir_ / ("a" + std::to_string(t))).string();
      const std::string b = (dir_ / ("b" + std::to_string(t))).string();
      write_file(a, "");
      threads_.emplace_back([this, a, b] {
        while (!stop_.load(std::memory_order_relaxed)) {
          if (::rename(a.c_str(), b.c_str()) == 0 && ::rename(b.c_str(), a.c_str()) == 0) {
            renames_.fetch_add(2, std::memory_order_relaxed);
          }
        }
      });
    }
    // Under way before the caller goes on.
    while (renames_.load() < 2 * static_cast<std::uint64_t>(threads)) std::this_thread::yield();
  }
  ~RenameStorm() {
    stop_ = true;
    for (std::thread& thread : threads_) thread.join();
  }
  RenameStorm(const RenameStorm&) = delete;
  RenameStorm& operator=(const RenameStorm&) = delete;

  /// The renames made so far.
  std::uint64_t renames() const { return renames_.load(); }

 private:
  TempDir dir_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> renames_{0};
  std::vector<std::thread> threads_;
};

}  // namespace platform::fs::testing
