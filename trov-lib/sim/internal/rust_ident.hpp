// File: trov-lib/sim/internal/rust_ident.hpp
// Whether a name can stand as a Rust identifier in the generated package (edition 2021).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace trov_lib::sim::internal {

/// None when `name` is a Rust identifier: XID_Start or '_' followed by XID_Continue characters,
/// not '_' alone, and no strict or reserved keyword. Otherwise why not, naming `what` ("port
/// name", "DAC constant"): "port name \"type\" is a Rust keyword".
std::optional<std::string> identifier_problem(std::string_view name, std::string_view what);

}  // namespace trov_lib::sim::internal
