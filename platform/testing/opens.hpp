// File: platform/testing/opens.hpp
// Counts how often files were opened in the directories a test watches (inotify), whoever opened
// them, the test itself or a child it started: for tests of how often code reads each file.
#pragma once

#include <filesystem>
#include <map>
#include <vector>

namespace platform::testing {

/// Watches `directories` (each itself, not what lies below it) from its making on. Fails the test
/// that made it where a directory cannot be watched.
class OpenCounter {
 public:
  explicit OpenCounter(const std::vector<std::filesystem::path>& directories);
  ~OpenCounter();
  OpenCounter(const OpenCounter&) = delete;
  OpenCounter& operator=(const OpenCounter&) = delete;

  /// How often each file of the watched directories was opened (by path: directory / name) since
  /// the watch began or the last call; the directories' own opens and those of directories in
  /// them do not count. The kernel notes an open as it happens, so every open made before the
  /// call (by a child the test waited for too) is in the answer. Fails the test where more opens
  /// came than the kernel's queue holds.
  std::map<std::filesystem::path, int> counts();

 private:
  int fd_ = -1;
  std::map<int, std::filesystem::path> watched_;
};

}  // namespace platform::testing
