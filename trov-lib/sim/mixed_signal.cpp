// File: trov-lib/sim/mixed_signal.cpp
// The mixed-signal run. cargo (and nvc) are children awaited on the caller's loop.
#include "trov-lib/sim/mixed_signal.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "platform/base/error.hpp"
#include "platform/process/io.hpp"
#include "platform/process/process.hpp"
#include "platform/text/unicode.hpp"
#include "trov-core/collection.hpp"
#include "trov-core/ext_libraries.hpp"
#include "trov-core/nvc_helpers.hpp"
#include "trov-core/record_processor.hpp"
#include "trov-lib/bench_config.hpp"
#include "trov-lib/internal/cargo_artifacts.hpp"
#include "trov-lib/internal/files.hpp"
#include "trov-lib/sim/bridge.hpp"
#include "trov-lib/sim/plot.hpp"
#include "trov-lib/testbenches.hpp"
#include "trov-lib/vhdl_ls.hpp"

namespace trov_lib::sim {
namespace {

namespace fs = std::filesystem;
using trov_core::TrovError;

// Analysis, elaboration and the co-simulation must all name the same library, or the later steps
// would not find the units the first one put there.
constexpr char kWork[] = "work";

TrovError simulation(std::string message) { return TrovError::Simulation{std::move(message)}; }

std::string lossy(const fs::path& path) { return platform::text::to_utf8_lossy(path.native()); }

TrovError entity_not_found(const std::string& entity) {
  return simulation(fmt::format("Entity '{}' not found in defaultlib files", entity));
}

}  // namespace

// Builds the bench's crate in release mode and returns the path of its shared library, preferring
// the path cargo reports over the conventional one. The parameters are taken by value because the
// coroutine suspends while cargo runs, and references to a caller's temporaries could dangle by
// then.
boost::asio::awaitable<std::expected<std::string, TrovError>> build_bridge_library(
    fs::path bench_dir, std::string name) {
  namespace process = platform::process;
  // JSON messages name the library wherever cargo put it; the rendered diagnostics still go to
  // standard error, which is the text of a failure.
  process::Command command("cargo");
  // With no standard input, cargo and the build scripts it starts cannot wait for someone to type.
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
  // Cargo ran but did not succeed, so its diagnostics are passed on whole; the two failures before
  // this one have only a system or task error to show.
  if (!output->status.success())
    co_return std::unexpected(simulation("cargo build failed:\n" +
                                         platform::text::to_utf8_lossy(output->standard_error)));
  if (auto library = internal::reported_library(output->standard_output, bench_dir / "Cargo.toml"))
    co_return *library;

  // Cargo writes '_' for '-' in a library's file name, and the path assumes a target directory
  // next to the bench directory: for "bench/adc-tb" and the name "adc-tb" it is
  // "bench/target/release/libadc_tb.so".
  std::replace(name.begin(), name.end(), '-', '_');
  const fs::path library = bench_dir.parent_path() / "target" / "release" / ("lib" + name + ".so");
  if (!internal::metadata_exists(library))
    co_return std::unexpected(simulation("Built library not found at: " + library.string()));
  co_return platform::text::to_utf8_lossy(library.native());
}

// Runs the steps in the order their results are needed: external libraries, the entity's files,
// analysis, elaboration, the bridge library, co-simulation, plots. The first failure ends the run
// with its error, except in plotting. VHDL errors thus show up before any time goes into the cargo
// build.
boost::asio::awaitable<std::expected<void, TrovError>> run_analog_test(
    fs::path root, std::string name, fs::path bench_dir, fs::path build_dir, CindalConfig config,
    trov_core::VhdlStandard standard) {
  namespace nvc = trov_core::nvc_helpers;
  // Bench files are candidates too, so that a copy of the entity the user keeps with the bench is
  // found; other benches' files are filtered out below.
  auto libraries = render_vhdl_ls_config(root, std::nullopt, true);
  if (!libraries) co_return std::unexpected(libraries.error());
  trov_core::RecordProcessor processor(standard);
  trov_core::FileCache cache;
  std::error_code ec;
  // A directory that already exists is no error here, so repeated runs share the build directory.
  fs::create_directories(build_dir, ec);
  if (ec) co_return std::unexpected(TrovError::Io{ec});
  const std::string build = lossy(build_dir);

  auto external =
      co_await trov_core::analyze_ext_libraries(*libraries, build, standard, processor, cache);
  if (!external) co_return std::unexpected(external.error());
  // Stays empty when there is no `defaultlib`; that alone does not end the run here.
  std::vector<fs::path> design;
  if (const auto* library = libraries->library("defaultlib")) design = library->files;
  trov_core::KeptWords kept = load_kept_words(root);
  const BenchCandidates candidates =
      bench_candidates(std::move(design), root, config.entity, cache, kept);

  // Copies of the entity and of what it needs are ranked from the bench's directory: the user's
  // copy there or under `bench` comes before the design's. The collection finds the entity's file
  // itself, through the index it collects with.
  auto needed = entity_bench_files(root, processor, config.entity, bench_dir, candidates,
                                   simulator_libraries(*libraries, build_dir), cache, kept);
  // Two different outcomes: an error while collecting is passed on as it is, while a successful
  // search without a result means that the entity was not found.
  if (!needed) co_return std::unexpected(needed.error());
  if (!*needed) co_return std::unexpected(entity_not_found(config.entity));
  // A reference into `needed`, which lives in the coroutine's frame to the end, so it stays valid
  // across the awaits below.
  const std::string& top = (*needed)->top;
  // The order of the files is kept, because VHDL wants a unit analysed before the units that use
  // it.
  std::vector<std::string> analysis;
  for (const fs::path& file : (*needed)->files) analysis.push_back(lossy(file));
  auto analysed =
      co_await nvc::run_nvc_analysis(standard, build, kWork, std::move(analysis), nvc::Capture::No);
  if (!analysed) co_return std::unexpected(analysed.error());
  auto elaborated = co_await nvc::run_nvc_elab(standard, build, kWork, top, nvc::Capture::No);
  if (!elaborated) co_return std::unexpected(elaborated.error());

  auto library = co_await build_bridge_library(bench_dir, name);
  if (!library) co_return std::unexpected(library.error());

  const fs::path output_dir = bench_output_dir(root, name);
  // Has to come before `fs::canonical`, which fails for a path that does not exist.
  fs::create_directories(output_dir, ec);
  if (ec) co_return std::unexpected(TrovError::Io{ec});
  // The simulator's files go to the directory's canonical form; the directory as built serves
  // when that cannot be had.
  const fs::path canonical = fs::canonical(output_dir, ec);
  // `ec` now holds the outcome of `fs::canonical`, since the earlier error has already returned. A
  // canonical path is absolute and so still holds after a change of working directory, such as the
  // one `Xyce::new` makes.
  const std::string simulator_output = lossy(ec ? output_dir : canonical);
  auto simulated = co_await nvc::run_nvc_cosim(standard, build, kWork, top, *library,
                                               simulator_output, nvc::Capture::No);
  if (!simulated) co_return std::unexpected(simulated.error());

  const fs::path netlist = bench_dir / config.netlist;
  // The suffix is added to the full file name and does not replace its extension: "amp.cir" gives
  // "amp.cir.prn". This goes with `Xyce::new`, which passes the netlist's file name after `-o`.
  const fs::path table = output_dir / (lossy(netlist.filename()) + ".prn");
  // A run without a table still succeeds, just without plots. A failed plot is only a warning, as
  // the simulation itself has already succeeded by now.
  if (internal::metadata_exists(table)) {
    if (auto plots = plot::generate_plots(netlist, table, output_dir); !plots)
      fmt::print(stderr, "Warning: plot generation failed: {}\n", plots.error().message());
  }
  co_return std::expected<void, TrovError>{};
}

// Reads and parses the bench's `cindal.toml`, writes the package from it, and goes on to the
// simulation unless only the scaffold is wanted. A file that cannot be read or parsed gives a
// `Config` error before anything is written.
boost::asio::awaitable<std::expected<void, TrovError>> run_mixed_signal(
    fs::path root, std::string name, fs::path bench_dir, fs::path build_dir,
    trov_core::VhdlStandard standard, bool scaffold_only) {
  auto text = internal::read_utf8_file(bench_dir / "cindal.toml");
  if (!text)
    co_return std::unexpected(TrovError::Config{"Failed to read cindal.toml: " + text.error()});
  auto config = parse_cindal_config(std::move(*text));
  if (!config)
    co_return std::unexpected(
        TrovError::Config{"Failed to parse cindal.toml: " + config.error().message()});
  // Returns the scaffold's own result in both cases: its error when writing failed, its success
  // when nothing more was asked for. Writing on each run keeps the package in step with the
  // configuration that cargo is about to build from.
  if (auto written = scaffold(bench_dir, *config); !written || scaffold_only) co_return written;
  // The arguments can be moved only now, since `scaffold` still needed `bench_dir` and the
  // configuration.
  co_return co_await run_analog_test(std::move(root), std::move(name), std::move(bench_dir),
                                     std::move(build_dir), std::move(*config), standard);
}

}  // namespace trov_lib::sim
