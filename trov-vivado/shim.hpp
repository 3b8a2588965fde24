// File: trov-vivado/shim.hpp
// The Tcl shim that Vivado sources, carried inside the agent and written out for each backend.
#pragma once

#include <string_view>

namespace trov_vivado {

/// The text of vivado-shim.tcl, as it was when the agent was built.
std::string_view shim_text();

}  // namespace trov_vivado
