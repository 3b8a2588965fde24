// File: platform/fs/fd.cpp
#include "platform/fs/fd.hpp"

#include <unistd.h>

#include <cerrno>

namespace platform::fs {

void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::error_code last_error() { return {errno, std::system_category()}; }

std::string io_error_text(const std::error_code& error) {
  if (error.category() != std::system_category() && error.category() != std::generic_category()) {
    return error.message();
  }
  return error.message() + " (os error " + std::to_string(error.value()) + ")";
}

}  // namespace platform::fs
