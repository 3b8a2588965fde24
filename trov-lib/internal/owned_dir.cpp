// File: trov-lib/internal/owned_dir.cpp
#include "trov-lib/internal/owned_dir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "platform/fs/beneath.hpp"

namespace trov_lib::internal {

namespace {

// Reads errno, so it has to run right after the failed call, before anything else can change
// errno.
std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

std::expected<platform::fs::Fd, std::error_code> open_dir_here(int parent,
                                                               const std::string& name) {
  // O_NOFOLLOW makes a link at `name` fail instead of leading elsewhere. O_CLOEXEC matters for the
  // lock: a program started meanwhile would inherit the descriptor and keep the `flock` held after
  // this process closed it.
  const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_error());
  return platform::fs::Fd(fd);
}

}  // namespace

std::expected<platform::fs::Fd, std::error_code> make_owned_directory(int parent,
                                                                      const std::string& name,
                                                                      const std::string& staging) {
  // When `staging` already exists it belongs to someone else, so this returns before the clean-up
  // below could remove it.
  if (::mkdirat(parent, staging.c_str(), 0777) != 0) return std::unexpected(last_error());
  auto fd = open_dir_here(parent, staging);
  // Keeps the first error, since `unlinkat` below may overwrite errno.
  std::error_code failure;
  if (!fd) {
    failure = fd.error();
  } else if (::flock(fd->get(), LOCK_EX) != 0) {
    failure = last_error();
  } else if (::renameat2(parent, staging.c_str(), parent, name.c_str(), RENAME_NOREPLACE) != 0) {
    // RENAME_NOREPLACE refuses even an empty directory at `name`, which a plain rename would
    // replace.
    failure = last_error();
  }
  // The rename is the last step, so after any failure the directory is still under `staging` and
  // `name` was not touched.
  if (failure) {
    ::unlinkat(parent, staging.c_str(), AT_REMOVEDIR);
    return std::unexpected(failure);
  }
  // The lock belongs to the open directory and not to its name, so it survives the rename.
  return std::move(*fd);
}

void remove_unowned_directories(int parent,
                                const std::function<WorkName(std::string_view)>& classify,
                                std::chrono::seconds staging_age) {
  auto entries = platform::fs::read_directory(parent);
  if (!entries) return;
  for (const auto& entry : *entries) {
    const WorkName kind = classify(entry.name);
    if (kind == WorkName::Other) continue;
    // Some file systems report no entry type; O_DIRECTORY in `open_dir_here` then decides.
    if (entry.type != DT_DIR && entry.type != DT_UNKNOWN) continue;
    // Stays open until the end of the iteration, so the lock taken on it below is held while the
    // tree is removed.
    auto fd = open_dir_here(parent, entry.name);
    if (!fd) continue;
    // A staging directory is unlocked for a moment between `mkdirat` and `flock`, so a free lock
    // does not prove it abandoned. With the default of 60 seconds, one changed 5 seconds ago is
    // kept and one changed 60 seconds ago goes on to the lock test.
    if (kind == WorkName::Staging) {
      struct stat st;
      if (::fstat(fd->get(), &st) != 0 ||
          std::time(nullptr) - st.st_mtime < static_cast<std::time_t>(staging_age.count()))
        continue;
    }
    // Held by a running fetch: its work, not a leftover.
    if (::flock(fd->get(), LOCK_EX | LOCK_NB) != 0) continue;
    (void)platform::fs::remove_tree_at(parent, entry.name);
  }
}

}  // namespace trov_lib::internal
