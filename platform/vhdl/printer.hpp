// File: platform/vhdl/printer.hpp
// Prints syntax trees back as VHDL text: identifiers as written, reserved words in lower case,
// one blank around binary operators. The text parses back to an equal tree.
#pragma once

#include <string>
#include <string_view>

#include "platform/vhdl/ast.hpp"

namespace platform::vhdl {

std::string to_vhdl(const Expr& expr);
std::string to_vhdl(const Name& name);
std::string to_vhdl(const Range& range);
std::string to_vhdl(const DiscreteRange& range);
std::string to_vhdl(const Constraint& constraint);
std::string to_vhdl(const SubtypeIndication& subtype);

/// The operator's spelling: "and", "/=", "?<=", "**" ...
std::string_view operator_text(BinaryOp op);
/// The operator's spelling: "abs", "not", "-", "+", "??", and the reduction operators.
std::string_view operator_text(UnaryOp op);

}  // namespace platform::vhdl
