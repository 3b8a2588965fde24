// File: trov-corla/overload.hpp
// The dispatcher procedure of an enum-overload set: it switches on the variant of its keyword
// argument and calls that variant's arm with the payload in the argument's place.
#pragma once

#include <string>

#include "trov-corla/ast.hpp"

namespace trov_corla::overload {

/// The dispatcher procedure of `set`, one line feed after every line.
std::string emit_dispatcher(const ast::OverloadInfo& set);

}  // namespace trov_corla::overload
