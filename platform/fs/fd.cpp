// File: platform/fs/fd.cpp
#include "platform/fs/fd.hpp"

#include <unistd.h>

#include <cerrno>

namespace platform::fs {

// Closes a held descriptor once, leaving -1 so repeats do nothing.
void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Call before anything else overwrites errno.
std::error_code last_error() { return {errno, std::system_category()}; }

}  // namespace platform::fs
