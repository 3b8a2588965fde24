#include "trov-core/names.hpp"

#include <cstdint>

namespace trov_core {
std::string name_key(std::string_view name) {
  std::string key(name);
  if (!is_extended_identifier(name)) {
    for (char& c : key) c = ascii_lower(c);
  }
  return key;
}

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (is_extended_identifier(a) || is_extended_identifier(b)) return a == b;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

std::size_t NameHash::operator()(std::string_view name) const noexcept {
  // FNV-1a over the compared form.
  const bool extended = is_extended_identifier(name);
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (char c : name) {
    h ^= static_cast<unsigned char>(extended ? c : ascii_lower(c));
    h *= 0x100000001b3ull;
  }
  return static_cast<std::size_t>(h);
}

}  // namespace trov_core
