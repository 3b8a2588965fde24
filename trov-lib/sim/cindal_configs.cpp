// File: trov-lib/sim/cindal_configs.cpp
#include "trov-lib/sim/cindal_configs.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "platform/base/error.hpp"
#include "platform/text/unicode.hpp"
#include "trov-lib/internal/files.hpp"

namespace trov_lib::sim {

namespace fs = std::filesystem;
using trov_core::TrovError;

// Walks one directory level, passing each candidate file through an existence check, a read and a
// parse, and gives up on the first failure, so a caller gets the complete sorted list or an error,
// not a partial result.
std::expected<std::vector<std::pair<std::string, CindalConfig>>, TrovError> find_cindal_configs(
    const fs::path& bench_dir) {
  std::vector<std::pair<std::string, CindalConfig>> found;
  std::error_code ec;
  fs::directory_iterator it(bench_dir, ec);
  // Tested ahead of the general error check, which would otherwise turn a missing directory into a
  // failure.
  if (ec == std::errc::no_such_file_or_directory) return found;
  if (ec) {
    return std::unexpected(
        TrovError::FileSystem{fmt::format("Failed to read bench directory {}: {}",
                                          bench_dir.string(), platform::system_error_text(ec))});
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(TrovError::Io{ec});
    // Kept apart from `ec`: an entry whose type cannot be determined counts as no directory and is
    // skipped.
    std::error_code type_error;
    if (!it->is_directory(type_error)) continue;
    fs::path config = it->path() / "cindal.toml";
    if (!internal::metadata_exists(config)) continue;
    auto text = internal::read_utf8_file(config);
    if (!text) {
      return std::unexpected(
          TrovError::Config{fmt::format("Failed to read {}: {}", config.string(), text.error())});
    }
    auto parsed = parse_cindal_config(std::move(*text));
    if (!parsed) {
      return std::unexpected(TrovError::Config{
          fmt::format("Failed to parse {}: {}", config.string(), parsed.error().message())});
    }
    found.emplace_back(platform::text::to_utf8_lossy(it->path().filename().native()),
                       std::move(*parsed));
  }
  // A failed increment makes the iterator equal to the end, so the loop stops and the error is
  // picked up here.
  if (ec) return std::unexpected(TrovError::Io{ec});
  // Names compare byte by byte, so "b10" precedes "b2"; equal names keep their iteration order.
  std::stable_sort(found.begin(), found.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  return found;
}

}  // namespace trov_lib::sim
