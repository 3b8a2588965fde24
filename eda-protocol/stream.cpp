/*
 * Maps output kinds to their two texts and back through one table, indexed by kind on the way out
 * and searched by text on the way in.
 */
#include "eda-protocol/stream.hpp"

#include <array>

namespace trov_eda::stream {

namespace {

struct KindNames {
  StreamKind kind;
  std::string_view json;
  std::string_view debug;
};

// Rows must stand in enum order, since a kind's number is its index: CriticalWarning is 3.
constexpr std::array<KindNames, 5> kNames{{
    {StreamKind::Stdout, "stdout", "Stdout"},
    {StreamKind::Info, "info", "Info"},
    {StreamKind::Warning, "warning", "Warning"},
    {StreamKind::CriticalWarning, "critical_warning", "CriticalWarning"},
    {StreamKind::Error, "error", "Error"},
}};

}  // namespace

std::string_view json_text(StreamKind kind) { return kNames[static_cast<std::size_t>(kind)].json; }

std::string_view debug_name(StreamKind kind) {
  return kNames[static_cast<std::size_t>(kind)].debug;
}

// The match is exact, so "Stdout" finds nothing.
std::optional<StreamKind> from_json_text(std::string_view text) {
  for (const auto& names : kNames) {
    if (names.json == text) return names.kind;
  }
  return std::nullopt;
}

}  // namespace trov_eda::stream
