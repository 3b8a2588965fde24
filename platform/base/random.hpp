// File: platform/base/random.hpp
// Random values from the kernel's source (getrandom), for what must not be guessed: tokens,
// secrets, names others must not predict.
#pragma once

#include <cstddef>
#include <string>

namespace platform {

/// `bytes` random bytes from the kernel's source, as 2 × `bytes` lowercase hexadecimal digits.
/// Waits for the source only while the machine is still gathering its first entropy at boot.
std::string random_hex(std::size_t bytes);

}  // namespace platform
