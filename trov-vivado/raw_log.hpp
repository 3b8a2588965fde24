// File: trov-vivado/raw_log.hpp
// The file that receives a session's raw terminal transcript, under the workspace's target/logs.
#pragma once

#include <expected>
#include <filesystem>

#include "platform/base/error.hpp"

namespace trov_vivado::raw_log {

/// Creates `<root>/target/logs` (with missing parents, never through a link) and in it a new,
/// empty file "vivado-YYYYMMDD-HHMMSS.log" named after the current UTC time, mode 0600; when that
/// name is taken, "vivado-YYYYMMDD-HHMMSS-1.log", "-2" and so on. Answers the file's path.
std::expected<std::filesystem::path, platform::IoError> raw_log_path_for_workspace(
    const std::filesystem::path& root);

}  // namespace trov_vivado::raw_log
