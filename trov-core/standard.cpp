// File: trov-core/standard.cpp
#include "trov-core/standard.hpp"

#include "platform/text/unicode.hpp"

namespace trov_core {

std::expected<VhdlStandard, std::string> VhdlStandard::from_str(std::string_view text) {
  std::string_view trimmed = platform::text::trim_unicode_white_space(text);
  if (trimmed == "2008") return VhdlStandard::Vhdl2008;
  if (trimmed == "2019") return VhdlStandard::Vhdl2019;
  // Blank input ends here too, quoted as ''. The message copies the trimmed view, so the error can
  // outlive the caller's text.
  return std::unexpected(
      fmt::format("'{}' is not a vhdl standard trov knows; expected 2008 or 2019", trimmed));
}

std::string_view VhdlStandard::as_str() const {
  switch (value_) {
    case Vhdl2008:
      return "2008";
    case Vhdl2019:
      return "2019";
  }
  // Reached only if value_ holds neither enumerator, as a cast could cause; running off the end
  // would be undefined behaviour.
  return "2019";
}

}  // namespace trov_core
