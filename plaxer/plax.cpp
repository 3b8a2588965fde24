// File: plaxer/plax.cpp
// The generator's entry: analyses what the design needs, runs the evaluation testbench under nvc
// with its output captured, and writes the Rust file. Parsing and writing run on the blocking
// pool; only the waits for nvc stay on the caller's loop.
#include <fmt/format.h>

#include <span>

#include "platform/async/blocking.hpp"
#include "platform/fs/beneath.hpp"
#include "platform/text/unicode.hpp"
#include "plaxer/plaxer.hpp"
#include "trov-core/collection.hpp"
#include "trov-core/ext_libraries.hpp"
#include "trov-core/file_cache.hpp"
#include "trov-core/nvc_helpers.hpp"
#include "trov-core/ordering.hpp"

namespace plaxer {

namespace plaxer {
namespace {

using trov_core::TrovError;
namespace fs = std::filesystem;
namespace nvc = trov_core::nvc_helpers;
using Outcome = std::expected<void, TrovError>;

constexpr char kLibrary[] = "generated";
constexpr char kTop[] = "constraint_evaluator";

// Writes `bytes` as `name` in the open directory `dir` through a new file placed in one step, so
// a reader never sees part of it and a link standing at `name` is replaced, never followed.
Outcome write_beneath(int dir, const std::string& name, std::string_view bytes) {
  auto file = platform::fs::NewFile::create(dir, 0644);
  if (!file) return std::unexpected(TrovError::Io{file.error()});
  auto written = platform::fs::write_all(file->fd(), std::as_bytes(std::span(bytes)));
  if (!written) return std::unexpected(TrovError::Io{written.error()});
  auto placed = file->place(name, platform::fs::NewFile::Replace::Yes);
  if (!placed) return std::unexpected(TrovError::Io{placed.error()});
  return {};
}

Outcome write_outputs(int dir, const std::string& stem, const nvc::RunResult& run) {
  const nvc::CapturedOutput& output = **run;
  if (auto w = write_beneath(dir, stem + ".out", output.stdout_bytes); !w) return w;
  return write_beneath(dir, stem + ".err", output.stderr_bytes);
}

// What the evaluation needs once the files are ordered and the tagged items resolved.
struct Prepared {
  std::vector<std::string> analysis;  // the ordered design files, then the testbench
  std::vector<std::string> expressions;
  Resolution resolution;
};

// Steps that only read and parse files: which files to analyse, their order, the tagged items
// and the testbench. They run on the blocking pool.
std::expected<Prepared, TrovError> prepare(const trov_core::VhdlLsConfig& config,
                                           trov_core::RecordProcessor& processor,
                                           trov_core::FileCache& cache, int generate_dir,
                                           const std::string& generate_path) {
  std::vector<fs::path> design;
  if (const auto* library = config.library("defaultlib")) design = library->files;

  // Files that define a package, and what they reference among the design files. Every file is
  // read and scanned once, here; the collections of all packages' files then share one index of
  // the design, which finds each unit's files among units already scanned, and each package's
  // file walks only what the packages before it did not bring.
  std::vector<fs::path> roots;
  std::optional<TrovError> unreadable;
  for (const fs::path& file : design) {
    auto units = cache.get_units(file);
    if (!units) {
      // Reported after what the packages before it need, as when each file was collected as it
      // came: a collection's failure there comes first.
      unreadable = std::move(units).error();
      break;
    }
    bool defines_package = false;
    for (const auto& unit : units->get().declared) {
      defines_package |= unit.kind == trov_core::UnitKind::Package;
    }
    if (defines_package) roots.push_back(file);
  }
  // The union of what they need, each root followed by what it brings first, each file once.
  auto referenced = trov_core::find_referenced_union(roots, design, cache);
  if (!referenced) return std::unexpected(referenced.error());
  if (unreadable) return std::unexpected(std::move(*unreadable));
  std::vector<fs::path> chosen = std::move(*referenced);
  if (auto sorted = trov_core::sort_files_by_dependencies(processor, chosen, cache); !sorted) {
    return std::unexpected(sorted.error());
  }

  auto resolution = resolve_tagged(processor);
  if (!resolution) return std::unexpected(resolution.error());
  Prepared prepared;
  for (const auto& [text, sources] : resolution->table) prepared.expressions.push_back(text);
  std::vector<std::string> packages(resolution->packages.begin(), resolution->packages.end());
  std::string testbench = create_testbench(prepared.expressions, packages);
  if (auto w = write_beneath(generate_dir, "constraint_tb.vhd", testbench); !w) {
    return std::unexpected(w.error());
  }
  for (const fs::path& file : chosen) {
    prepared.analysis.push_back(platform::text::to_utf8_lossy(file.native()));
  }
  prepared.analysis.push_back(generate_path + "/constraint_tb.vhd");
  prepared.resolution = std::move(*resolution);
  return prepared;
}

}  // namespace
}  // namespace plaxer

boost::asio::awaitable<std::expected<void, trov_core::TrovError>> plax(
    std::string output_dir, std::string work_dir, const trov_core::VhdlLsConfig& config,
    trov_core::VhdlStandard standard) {
  using namespace plaxer;
  namespace fs = std::filesystem;
  namespace nvc = trov_core::nvc_helpers;
  using trov_core::TrovError;
  trov_core::RecordProcessor processor(standard);
  trov_core::FileCache cache;
  std::error_code ec;
  fs::create_directories(work_dir, ec);
  if (ec) co_return std::unexpected(TrovError::Io{ec});

  auto analysed =
      co_await trov_core::analyze_ext_libraries(config, work_dir, standard, processor, cache);
  if (!analysed) co_return std::unexpected(analysed.error());

  // The work directory is the caller's; below it nothing is followed through a link.
  auto work = platform::fs::open_directory(work_dir);
  if (!work) co_return std::unexpected(TrovError::Io{work.error()});
  auto generate = platform::fs::make_dirs_beneath(work->get(), "generate", 0777);
  if (!generate) co_return std::unexpected(TrovError::Io{generate.error()});
  const std::string generate_path = work_dir + "/generate";
  const int generate_fd = generate->get();

  auto prepared = co_await platform::async::run_blocking(
      [&] { return prepare(config, processor, cache, generate_fd, generate_path); });
  if (!prepared) co_return std::unexpected(prepared.error());

  auto analysis = co_await nvc::run_nvc_analysis(standard, work_dir, kLibrary, prepared->analysis,
                                                 nvc::Capture::Yes);
  if (!analysis) co_return std::unexpected(analysis.error());
  if (auto w = write_outputs(generate_fd, "analysis", analysis); !w) co_return w;

  auto elab = co_await nvc::run_nvc_elab(standard, work_dir, kLibrary, kTop, nvc::Capture::Yes);
  if (!elab) co_return std::unexpected(elab.error());
  if (auto w = write_outputs(generate_fd, "elab", elab); !w) co_return w;

  auto sim = co_await nvc::run_nvc_sim(standard, work_dir, kLibrary, kTop, generate_path, {},
                                       std::nullopt, nvc::Capture::Yes);
  if (!sim) co_return std::unexpected(sim.error());
  if (auto w = write_outputs(generate_fd, "sim", sim); !w) co_return w;

  std::string sim_stdout = std::move((*sim)->stdout_bytes);
  auto generated = co_await platform::async::run_blocking([&]() -> std::expected<void, TrovError> {
    Resolution& resolution = prepared->resolution;
    if (auto filled = process_sim_output(prepared->expressions, resolution.table, resolution.items,
                                         sim_stdout);
        !filled) {
      return filled;
    }
    auto source = generate_rust_structs(resolution.items);
    if (!source) return std::unexpected(source.error());
    std::error_code error;
    fs::create_directories(output_dir, error);
    if (error) return std::unexpected(TrovError::Io{error});
    auto out = platform::fs::open_directory(output_dir);
    if (!out) return std::unexpected(TrovError::Io{out.error()});
    return write_beneath(out->get(), "generated_structs.rs", *source);
  });
  co_return generated;
}

}  // namespace plaxer
