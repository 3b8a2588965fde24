// File: platform/process/internal/launcher.hpp
// The one place that starts a child, shared by `spawn` and `Pty::spawn`.
#pragma once

#include <expected>

#include "platform/base/error.hpp"
#include "platform/process/process.hpp"

namespace platform::process::internal {

struct Launcher {
  /// Starts `command`; on the subordinate side `terminal` of a pseudo-terminal when it is not -1.
  static std::expected<Child, platform::IoError> launch(const Command& command, int terminal);
};

}  // namespace platform::process::internal
