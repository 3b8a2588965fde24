// File: trov-core/names.hpp
// VHDL names as VHDL compares them: a basic identifier without regard to letter case, an extended
// identifier (`\Foo\`, backslashes included) exactly. Maps and sets keyed by such names.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace trov_core {

/// `c` in ASCII lower case; every other byte (UTF-8 ones included) unchanged. The case VHDL
/// ignores in basic identifiers and keywords.
inline char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

/// Whether `name` is an extended identifier (written between backslashes).
inline bool is_extended_identifier(std::string_view name) {
  return name.size() >= 2 && name.front() == '\\';
}

/// The form two names are compared by: a basic identifier in ASCII lower case, an extended
/// identifier unchanged.
std::string name_key(std::string_view name);

/// Whether `name` is, whole, one VHDL identifier that can name a library: a basic identifier that
/// is no reserved word, or an extended identifier.
bool is_library_name(std::string_view name);

/// `name` (UTF-8) in ISO 8859-1, each character as the byte of its code point: the bytes a
/// simulator reads for the name in a file in that encoding. None when a character has no byte
/// there (or `name` is not UTF-8).
std::optional<std::string> name_in_latin1(std::string_view name);

/// Whether two names denote the same identifier.
bool same_name(std::string_view a, std::string_view b);

/// Hash consistent with `same_name`.
struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view name) const noexcept;
};

struct NameEqual {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept { return same_name(a, b); }
};

template <class V>
using NameMap = std::unordered_map<std::string, V, NameHash, NameEqual>;
using NameSet = std::unordered_set<std::string, NameHash, NameEqual>;

}  // namespace trov_core
