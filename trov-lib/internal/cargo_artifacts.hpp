// File: trov-lib/internal/cargo_artifacts.hpp
// What cargo built, read from its JSON messages (`--message-format=json-render-diagnostics`), so
// that a library is taken from where cargo put it rather than from a guessed layout.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace trov_lib::internal {

/// The shared library (".so") of the package whose manifest is `manifest` among cargo's JSON
/// messages (one per line; lines that are not JSON objects are passed over), if cargo reported
/// one; manifests are compared after resolving links.
std::optional<std::string> reported_library(std::string_view messages,
                                            const std::filesystem::path& manifest);

}  // namespace trov_lib::internal
