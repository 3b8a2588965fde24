// File: plaxer/vhdl_printer_error.cpp
#include "plaxer/vhdl_printer_error.hpp"

#include <fmt/format.h>

namespace plaxer::vhdl_printer {

namespace {
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
}  // namespace

std::string PrinterError::message() const {
  return std::visit(
      Overload{
          // "unhanlded" is the established spelling of this message; keep it byte for byte.
          [](const UnhandledOperator& e) { return fmt::format("unhanlded operator {}", e.text); },
          [](const UnhandledName& e) { return fmt::format("unhandled name {}", e.text); },
          [](const UnhandledConditional& e) {
            return fmt::format("unhandled conditional {}", e.text);
          },
          [](const UnhandledExpression& e) {
            return fmt::format("unhandled expression {}", e.text);
          },
      },
      value);
}

}  // namespace plaxer::vhdl_printer
