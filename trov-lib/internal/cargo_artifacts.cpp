// File: trov-lib/internal/cargo_artifacts.cpp
#include "trov-lib/internal/cargo_artifacts.hpp"

#include <nlohmann/json.hpp>

namespace trov_lib::internal {

// Scans cargo's messages once, front to back, and stops at the first ".so" file listed by an
// artifact message whose manifest path resolves to the wanted one.
std::optional<std::string> reported_library(std::string_view messages,
                                            const std::filesystem::path& manifest) {
  std::error_code ec;
  const std::filesystem::path wanted = std::filesystem::weakly_canonical(manifest, ec);
  while (!messages.empty()) {
    const std::size_t end = messages.find('\n');
    const std::string_view line = messages.substr(0, end);
    messages = end == std::string_view::npos ? std::string_view() : messages.substr(end + 1);
    // With exceptions off, an empty or malformed line yields a discarded value. The is_object()
    // test must come first because value() throws on anything but an object.
    const auto message = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (!message.is_object() || message.value("reason", "") != "compiler-artifact") continue;
    const auto path = message.find("manifest_path");
    if (path == message.end() || !path->is_string() ||
        std::filesystem::weakly_canonical(path->get<std::string>(), ec) != wanted)
      continue;
    const auto files = message.find("filenames");
    if (files == message.end() || !files->is_array()) continue;
    // A matching artifact without a ".so" file does not end the search; later messages are still
    // read.
    for (const auto& file : *files)
      if (file.is_string() && file.get<std::string>().ends_with(".so"))
        return file.get<std::string>();
  }
  return std::nullopt;
}

}  // namespace trov_lib::internal
