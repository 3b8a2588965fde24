// File: trov-lib/testing/temp_dir.hpp
// The scoped temporary directory for tests that touch the disk, and reading a file back.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "platform/testing/temp_dir.hpp"

namespace trov_lib::testing {

/// The tests' one temporary directory.
using platform::testing::TempDir;

/// The whole content of a file, or "<missing>".
inline std::string read(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return "<missing>";
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace trov_lib::testing
