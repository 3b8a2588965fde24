// File: trov-core/standard.hpp
// The VHDL language standards trov analyses and simulates with.
#pragma once

#include <fmt/format.h>

#include <expected>
#include <ostream>
#include <string>
#include <string_view>

namespace trov_core {

/// A VHDL standard; its text ("2008", "2019") is what nvc receives after `--std=`. A small class
/// around the two values, so that it can carry its parser: `VhdlStandard::Vhdl2008` and
/// `VhdlStandard::Vhdl2019` are its values, and a `VhdlStandard` converts back to them, so
/// `switch` and `==` work as on a plain enumeration.
class VhdlStandard {
 public:
  enum Value : unsigned char { Vhdl2008, Vhdl2019 };

  constexpr VhdlStandard(Value value) : value_(value) {}
  constexpr operator Value() const { return value_; }

  /// Parses a standard: Unicode white space around the text is removed, then the rest must be
  /// exactly "2008" or "2019". Otherwise the error text
  /// "'<trimmed>' is not a vhdl standard trov knows; expected 2008 or 2019".
  static std::expected<VhdlStandard, std::string> from_str(std::string_view text);

  /// "2008" or "2019".
  std::string_view as_str() const;

  friend std::ostream& operator<<(std::ostream& out, VhdlStandard standard) {
    return out << standard.as_str();
  }
  // The values themselves print as their text too, not as their number.
  friend std::ostream& operator<<(std::ostream& out, Value value) {
    return out << VhdlStandard(value);
  }

 private:
  Value value_;
};

/// "2008" or "2019".
inline std::string_view to_string(VhdlStandard standard) { return standard.as_str(); }

}  // namespace trov_core

template <>
struct fmt::formatter<trov_core::VhdlStandard> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(trov_core::VhdlStandard standard, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(standard.as_str(), ctx);
  }
};

template <>
struct fmt::formatter<trov_core::VhdlStandard::Value> : fmt::formatter<trov_core::VhdlStandard> {};
