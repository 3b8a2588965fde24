// File: trov-lib/testbench_run.cpp
// The digital testbench run. nvc and cargo are awaited on the caller's loop; the file work in
// between is small (one bench's files) and runs inline.
#include "trov-lib/testbench_run.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "platform/base/error.hpp"
#include "platform/process/io.hpp"
#include "platform/process/process.hpp"
#include "platform/text/rust_debug.hpp"
#include "platform/text/unicode.hpp"
#include "platform/toml/record.hpp"
#include "trov-core/ext_libraries.hpp"
#include "trov-core/file_cache.hpp"
#include "trov-core/nvc_helpers.hpp"
#include "trov-core/record_processor.hpp"
#include "trov-lib/bench_config.hpp"
#include "trov-lib/internal/cargo_artifacts.hpp"
#include "trov-lib/internal/files.hpp"
#include "trov-lib/sim/mixed_signal.hpp"
#include "trov-lib/testbenches.hpp"
#include "trov-lib/vhdl_ls.hpp"

namespace trov_lib {
namespace {

namespace fs = std::filesystem;
namespace nvc = trov_core::nvc_helpers;
using trov_core::TrovError;

constexpr char kWork[] = "work";

}  // namespace

boost::asio::awaitable<std::expected<std::optional<std::string>, TrovError>> cargo_build_cdylib(
    fs::path package_dir) {
  // JSON messages name the library wherever cargo put it (a workspace elsewhere included); the
  // rendered diagnostics still go to standard error for the failure text.
  namespace process = platform::process;
  process::Command command("cargo");
  command.args({"build", "--message-format=json-render-diagnostics"})
      .cwd(package_dir.string())
      .standard_input(process::Stdio::Null)
      .standard_output(process::Stdio::Pipe)
      .standard_error(process::Stdio::Pipe);
  auto child = process::spawn(command);
  if (!child) {
    co_return std::unexpected(TrovError::Testbench{
        "Failed to execute cargo build: " + platform::system_error_text(child.error().code())});
  }
  auto output = co_await process::collect_output(*child);
  if (!output) {
    co_return std::unexpected(
        TrovError::Testbench{"Failed to execute cargo build task: " + output.error().message()});
  }
  if (!output->status.success()) {
    co_return std::unexpected(TrovError::Testbench{
        "cargo build failed:\n" + platform::text::to_utf8_lossy(output->standard_error)});
  }
  co_return internal::reported_library(output->standard_output, package_dir / "Cargo.toml");
}

boost::asio::awaitable<std::expected<std::string, TrovError>> build_rust_library(
    fs::path bench_dir, fs::path testbench_file) {
  const fs::path package_dir = testbench_file.parent_path();
  if (package_dir.empty()) {
    co_return std::unexpected(
        TrovError::Testbench{fmt::format("Testbench file {} has no parent directory???",
                                         platform::text::debug_quote(testbench_file.string()))});
  }
  const fs::path manifest = package_dir / "Cargo.toml";
  if (!internal::metadata_exists(manifest)) {
    co_return std::unexpected(
        TrovError::Testbench{fmt::format("Cargo.toml not found in testbench directory: {}",
                                         platform::text::debug_quote(package_dir.string()))});
  }
  auto text = internal::read_utf8_file(manifest);
  if (!text) {
    co_return std::unexpected(TrovError::FileSystem{"Failed to read Cargo.toml: " + text.error()});
  }
  auto cargo_toml = parse_cargo_toml(std::move(*text));
  if (!cargo_toml) co_return std::unexpected(TrovError(cargo_toml.error()));

  auto reported = co_await cargo_build_cdylib(package_dir);
  if (!reported) co_return std::unexpected(reported.error());
  if (*reported) co_return std::move(**reported);

  std::string crate = cargo_toml->package.name;
  std::replace(crate.begin(), crate.end(), '-', '_');
  const fs::path library = bench_dir / "target" / "debug" / fmt::format("lib{}.{}", crate, "so");
  if (!internal::metadata_exists(library)) {
    co_return std::unexpected(
        TrovError::Testbench{fmt::format("Built Rust library not found at expected path: {}",
                                         platform::text::debug_quote(library.string()))});
  }
  co_return platform::text::to_utf8_lossy(library.native());
}

boost::asio::awaitable<std::expected<void, TrovError>> run_testbench(
    fs::path root, std::string name, fs::path build_dir, std::vector<std::string> extra_args,
    trov_core::VhdlStandard standard, TestbenchOptions options) {
  // Before any build directory is made: an earlier build kept its store where a bench named
  // `kept-words` has its build directory.
  remove_old_kept_words(root);
  if (const fs::path own_dir = root / "bench" / name;
      internal::metadata_exists(own_dir / "cindal.toml")) {
    co_return co_await sim::run_mixed_signal(root, name, own_dir, build_dir, standard,
                                             options.scaffold_only);
  }

  // Bench files are part of the configuration here, so that helper packages under `bench` are
  // analysed; other benches' files are filtered out below.
  auto config = render_vhdl_ls_config(root, std::nullopt, true);
  if (!config) co_return std::unexpected(config.error());
  trov_core::RecordProcessor processor(standard);
  trov_core::FileCache cache;
  std::error_code ec;
  fs::create_directories(build_dir, ec);
  if (ec) co_return std::unexpected(TrovError::Io{ec});
  const std::string build = platform::text::to_utf8_lossy(build_dir.native());

  auto external = co_await trov_core::analyze_ext_libraries(*config, build, standard, processor,
                                                            cache, options.file_work);
  if (!external) co_return std::unexpected(external.error());

  // The design's list is taken, not copied: in a workspace of thousands of files a copy of it
  // costs more than the few files a bench uses.
  std::vector<fs::path> design;
  if (auto it = config->libraries.find("defaultlib"); it != config->libraries.end()) {
    design = std::move(it->second.files);
  }

  const fs::path bench_dir = root / "bench";
  if (!internal::metadata_exists(bench_dir)) {
    co_return std::unexpected(
        TrovError::Testbench{fmt::format("No 'bench' directory found in {}", root.string())});
  }
  // One store of declaring words serves every look at the workspace's files in this run.
  trov_core::KeptWords kept = load_kept_words(root);
  auto testbench_file =
      find_testbench_file(name, bench_dir, options.recursive, cache.entities, &kept);
  if (!testbench_file) co_return std::unexpected(testbench_file.error());

  // Copies of a unit are ranked from the bench file's own directory.
  const BenchCandidates candidates = bench_candidates(std::move(design), root, name, cache, kept);
  auto needed = bench_files(root, processor, *testbench_file, name, testbench_file->parent_path(),
                            candidates, simulator_libraries(*config, build_dir), cache, kept);
  if (!needed) co_return std::unexpected(needed.error());
  const std::string& unit = needed->top;

  std::vector<std::string> analysis;
  for (const fs::path& file : needed->files) {
    analysis.push_back(platform::text::to_utf8_lossy(file.native()));
  }
  auto analysed =
      co_await nvc::run_nvc_analysis(standard, build, kWork, std::move(analysis), nvc::Capture::No);
  if (!analysed) co_return std::unexpected(analysed.error());
  auto elaborated = co_await nvc::run_nvc_elab(standard, build, kWork, unit, nvc::Capture::No);
  if (!elaborated) co_return std::unexpected(elaborated.error());

  std::optional<std::string> library;
  const fs::path package_dir = testbench_file->parent_path();
  if ((!package_dir.empty() && dir_is_rust_crate(package_dir)) || options.force_crate) {
    auto built = co_await build_rust_library(bench_dir, *testbench_file);
    if (!built) co_return std::unexpected(built.error());
    library = std::move(*built);
  } else if (!package_dir.empty()) {
    // A manifest that does not parse must not silently simulate without its library.
    if (auto text = internal::read_utf8_file(package_dir / "Cargo.toml")) {
      if (auto document = platform::toml::Document::parse(std::move(*text)); !document) {
        co_return std::unexpected(TrovError(document.error()));
      }
    }
  }

  const fs::path output_dir = bench_output_dir(root, name);
  fs::create_directories(output_dir, ec);
  if (ec) co_return std::unexpected(TrovError::Io{ec});
  auto simulated = co_await nvc::run_nvc_sim(
      standard, build, kWork, unit, platform::text::to_utf8_lossy(output_dir.native()),
      std::move(extra_args), std::move(library), nvc::Capture::No, name);
  if (!simulated) co_return std::unexpected(simulated.error());
  co_return std::expected<void, TrovError>{};
}

}  // namespace trov_lib
