// File: platform/base/random.cpp
#include "platform/base/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "platform/base/hex.hpp"

namespace platform {

std::string random_hex(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  std::size_t filled = 0;
  while (filled < raw.size()) {
    const ssize_t got = ::getrandom(raw.data() + filled, raw.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      // The kernel's random source does not fail once the system has booted.
      std::abort();
    }
    filled += static_cast<std::size_t>(got);
  }
  return hex_lower(raw);
}

}  // namespace platform
