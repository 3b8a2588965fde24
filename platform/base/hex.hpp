// File: platform/base/hex.hpp
// Bytes as lowercase hexadecimal digits: the one encoder for tokens, digests and cache keys.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace platform {

/// `bytes` as 2 × `bytes.size()` lowercase hexadecimal digits, the high digit of each byte first.
std::string hex_lower(std::span<const std::uint8_t> bytes);

}  // namespace platform
