// File: plaxer/vhdl_printer_error.hpp
// The error of printing a VHDL expression back to VHDL text. Kept apart from the printer so that
// the library error type can convert it without depending on the generator.
#pragma once

#include <string>
#include <variant>

#include "platform/base/error.hpp"

namespace plaxer::vhdl_printer {

/// One failure of the expression printer; each case carries the text it could not print.
struct PrinterError {
  struct UnhandledOperator {
    std::string text;
  };
  struct UnhandledName {
    std::string text;
  };
  struct UnhandledConditional {
    std::string text;
  };
  struct UnhandledExpression {
    std::string text;
  };

  std::variant<UnhandledOperator, UnhandledName, UnhandledConditional, UnhandledExpression> value;

  /// The display text, e.g. "unhandled name foo".
  std::string message() const;
  /// None: the text says everything.
  const platform::Cause* cause() const { return nullptr; }
};

}  // namespace plaxer::vhdl_printer
