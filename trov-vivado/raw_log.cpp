/*
 * Reserves a log file for a session by creating it empty and returning only its path. The
 * directories and the file are made relative to open directory descriptors, while the full paths
 * serve for error messages and the result.
 */
#include "trov-vivado/raw_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>

#include "platform/fs/beneath.hpp"

namespace trov_vivado::raw_log {

std::expected<std::filesystem::path, platform::IoError> raw_log_path_for_workspace(
    const std::filesystem::path& root) {
  const std::filesystem::path logs = root / "target" / "logs";
  auto root_dir = platform::fs::open_directory(root.string());
  if (!root_dir)
    return std::unexpected(platform::IoError("opening", root.string(), root_dir.error()));
  auto dir = platform::fs::make_dirs_beneath(root_dir->get(), "target/logs", 0777);
  if (!dir) return std::unexpected(platform::IoError("creating", logs.string(), dir.error()));

  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 gives a negative count, which is raised to 0 and stamped
  // 19700101-000000.
  const std::time_t seconds = std::max<std::time_t>(
      0, std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%04d%02d%02d-%02d%02d%02d", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
  // Sessions started in the same second get names of their own instead of sharing one file.
  for (unsigned attempt = 0;; ++attempt) {
    std::string name = std::string("vivado-") + stamp;
    if (attempt > 0) name += "-" + std::to_string(attempt);
    name += ".log";
    // O_EXCL makes testing and taking the name one atomic step; even a dangling symlink there
    // counts as taken.
    const int fd = ::openat(dir->get(), name.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      return logs / name;
    }
    // Only a taken name leads to another attempt; other errors, such as a full disk, end the loop.
    if (errno != EEXIST) {
      return std::unexpected(
          platform::IoError("creating", (logs / name).string(), platform::fs::last_error()));
    }
  }
}

}  // namespace trov_vivado::raw_log
