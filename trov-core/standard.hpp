// File: trov-core/standard.hpp
// The VHDL language standards trov analyses and simulates with.
#pragma once

#include <expected>
#include <ostream>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace trov_core {

/// A VHDL standard; its text ("2008", "2019") is what nvc receives after `--std=`.
enum class VhdlStandard { Vhdl2008, Vhdl2019 };

/// Parses a standard: Unicode white space around the text is removed, then the rest must be
/// exactly "2008" or "2019". Otherwise the error text
/// "'<trimmed>' is not a vhdl standard trov knows; expected 2008 or 2019".
std::expected<VhdlStandard, std::string> vhdl_standard_from_str(std::string_view text);

/// "2008" or "2019".
std::string_view to_string(VhdlStandard standard);

std::ostream& operator<<(std::ostream& out, VhdlStandard standard);

}  // namespace trov_core

template <>
struct fmt::formatter<trov_core::VhdlStandard> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(trov_core::VhdlStandard standard, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(trov_core::to_string(standard), ctx);
  }
};
