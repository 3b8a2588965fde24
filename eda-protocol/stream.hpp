// File: eda-protocol/stream.hpp
// The kinds of tool output: plain standard output and the four message severities, ordered so
// that the kinds above Info are the warnings and errors.
#pragma once

#include <optional>
#include <string_view>

namespace trov_eda::stream {

/// The kind of one piece of tool output. The order is the one used when kinds are compared.
enum class StreamKind { Stdout, Info, Warning, CriticalWarning, Error };

/// The JSON text of a kind: "stdout", "info", "warning", "critical_warning", "error".
std::string_view json_text(StreamKind kind);

/// The debug name of a kind, as printed in trace lines: "Stdout", "Info", "Warning",
/// "CriticalWarning", "Error".
std::string_view debug_name(StreamKind kind);

/// The kind whose JSON text is `text`, or nothing.
std::optional<StreamKind> from_json_text(std::string_view text);

}  // namespace trov_eda::stream
