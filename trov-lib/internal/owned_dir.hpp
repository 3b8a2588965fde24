// File: trov-lib/internal/owned_dir.hpp
// Working directories of a fetch (temporary checkouts, partly filled cache directories) that the
// fetch holds locked while it runs, so that a later fetch can tell the leftovers of a process that
// was killed from those of one still running, and remove only the former.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/fs/fd.hpp"

namespace trov_lib::internal {

/// Makes the directory `name` in the open directory `parent` and answers a descriptor of it that
/// holds an exclusive `flock` until it is closed. The directory is made and locked under
/// `staging` first and then renamed to `name`, so that it is never seen unlocked under `name`.
/// Fails with EEXIST when `name` exists.
std::expected<platform::fs::Fd, std::error_code> make_owned_directory(int parent,
                                                                      const std::string& name,
                                                                      const std::string& staging);

/// What a name in a directory of fetch work is.
enum class WorkName { Other, Owned, Staging };

/// Removes each directory in `parent` that `classify` calls `Owned` and that no process holds
/// locked, and each it calls `Staging` that no process holds locked and that is older than
/// `staging_age` (a process killed between making and renaming it). Links and other entries are
/// left alone; failures are ignored.
void remove_unowned_directories(int parent,
                                const std::function<WorkName(std::string_view)>& classify,
                                std::chrono::seconds staging_age = std::chrono::seconds(60));

}  // namespace trov_lib::internal
