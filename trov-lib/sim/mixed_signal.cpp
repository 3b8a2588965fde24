// File: trov-lib/sim/mixed_signal.cpp
// The mixed-signal run. cargo (and nvc) are children awaited on the caller's loop.
#include "trov-lib/sim/mixed_signal.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "platform/base/error.hpp"
#include "platform/process/io.hpp"
#include "platform/process/process.hpp"
#include "platform/text/unicode.hpp"
#include "trov-lib/internal/cargo_artifacts.hpp"
#include "trov-lib/internal/files.hpp"

namespace trov_lib::sim {
namespace {

namespace fs = std::filesystem;
using trov_core::TrovError;

TrovError simulation(std::string message) { return TrovError::Simulation{std::move(message)}; }

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [&](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace

std::expected<fs::path, TrovError> find_entity_file(const fs::path& root,
                                                    const std::vector<fs::path>& design,
                                                    const std::string& entity,
                                                    trov_core::FileCache& cache) {
  for (const fs::path& file : design) {
    const fs::path path = file.is_absolute() ? file : root / file;
    std::error_code ec;
    if (!fs::exists(path, ec)) continue;
    auto names = cache.get_entities(path);
    if (!names) return std::unexpected(names.error());
    for (const std::string& name : names->get())
      if (equal_ignoring_ascii_case(name, entity)) return path;
  }
  return std::unexpected(
      simulation(fmt::format("Entity '{}' not found in defaultlib files", entity)));
}

boost::asio::awaitable<std::expected<std::string, TrovError>> build_bridge_library(
    fs::path bench_dir, std::string name) {
  namespace process = platform::process;
  // JSON messages name the library wherever cargo put it; the rendered diagnostics still go to
  // standard error, which is the text of a failure.
  process::Command command("cargo");
  command.args({"build", "--release", "--message-format=json-render-diagnostics"})
      .cwd(bench_dir.string())
      .standard_input(process::Stdio::Null)
      .standard_output(process::Stdio::Pipe)
      .standard_error(process::Stdio::Pipe);
  auto child = process::spawn(command);
  if (!child)
    co_return std::unexpected(simulation("Failed to run cargo build: " +
                                         platform::system_error_text(child.error().code())));
  auto output = co_await process::collect_output(*child);
  if (!output)
    co_return std::unexpected(simulation("Build task failed: " + platform::report(output.error())));
  if (!output->status.success())
    co_return std::unexpected(simulation("cargo build failed:\n" +
                                         platform::text::to_utf8_lossy(output->standard_error)));
  if (auto library = internal::reported_library(output->standard_output, bench_dir / "Cargo.toml"))
    co_return *library;

  std::replace(name.begin(), name.end(), '-', '_');
  const fs::path library = bench_dir.parent_path() / "target" / "release" / ("lib" + name + ".so");
  if (!internal::metadata_exists(library))
    co_return std::unexpected(simulation("Built library not found at: " + library.string()));
  co_return platform::text::to_utf8_lossy(library.native());
}

}  // namespace trov_lib::sim
