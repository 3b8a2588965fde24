// File: platform/testing/temp_dir.hpp
// The one scoped temporary directory of the tests: made fresh for each test, removed with
// everything below it when the test is done.
#pragma once

#include <filesystem>
#include <string_view>

namespace platform::testing {

/// A fresh directory under the system's temporary directory (`$TMPDIR`, else /tmp), by its
/// canonical path, removed with everything below it when dropped. Throws when none can be made,
/// which fails the test that asked.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  /// The path of `rel` below the directory.
  std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }

  /// Writes `content` to `rel` below the directory, creating the directories on the way; answers
  /// the file's full path.
  std::filesystem::path write(const std::filesystem::path& rel, std::string_view content) const;

 private:
  std::filesystem::path path_;
};

}  // namespace platform::testing
