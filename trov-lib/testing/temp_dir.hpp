// File: trov-lib/testing/temp_dir.hpp
// The scoped temporary directory for tests that touch the disk, and reading a file back.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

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

/// Each of `paths` relative to `root`, for comparing listings without the temporary prefix.
inline std::vector<std::filesystem::path> relative_to(
    const std::filesystem::path& root, const std::vector<std::filesystem::path>& paths) {
  std::vector<std::filesystem::path> out;
  for (const auto& p : paths) out.push_back(p.lexically_relative(root));
  return out;
}

}  // namespace trov_lib::testing
