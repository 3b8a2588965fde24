// File: platform/fs/test_tree.hpp
// Test helpers: the scoped temporary directory and small file writers.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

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

}  // namespace platform::fs::testing
