// File: plaxer/vhdl_printer.hpp
// Prints the VHDL expressions that size record elements back as text for the generated
// evaluation testbench. Only the forms such widths use are printed; the rest is an error.
#pragma once

#include <expected>
#include <string>

#include "platform/vhdl/ast.hpp"
#include "plaxer/vhdl_printer_error.hpp"

namespace plaxer::vhdl_printer {

/// The VHDL text of `expr`: binary operations with a blank around the operator (word operators
/// carry their own blanks too), names, calls and indexed names with their arguments, literals.
/// Aggregates, qualified expressions, allocators, slices, attribute and external names fail.
std::expected<std::string, PrinterError> expr_to_string(const platform::vhdl::Expr& expr);

}  // namespace plaxer::vhdl_printer
