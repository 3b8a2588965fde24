// File: tools/trov-deps/main.cpp
// Drives the dependency and source layers of one workspace from the command line:
//
//   trov-deps install ROOT [--no-prefer-lock] [--ls-remote-limit S] [--clone-limit S]
//                                               fetch what is missing, rewrite trov.lock
//   trov-deps present ROOT                      "true" when nothing needs fetching
//   trov-deps sources ROOT [--variant V] [--ip|--bench|--deps]
//   trov-deps constraints ROOT [--stage S]
//   trov-deps fingerprint ROOT [--variant V]    the synthesis fingerprint
//   trov-deps vhdl-ls ROOT [--variant V] [--bench]
//   trov-deps stubs ROOT                        writes IP stubs, prints how many
#include <fmt/format.h>
#include <signal.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "trov-lib/checkpoint.hpp"
#include "trov-lib/constraints.hpp"
#include "trov-lib/dep_cache.hpp"
#include "trov-lib/dep_graph.hpp"
#include "trov-lib/ip_stubs.hpp"
#include "trov-lib/vhdl_ls.hpp"
#include "trov-lib/vhdl_sources.hpp"

namespace {

int fail(const trov_core::TrovError& error) {
  fmt::print(stderr, "trov-deps: {}\n", error.message());
  return 1;
}

void print_paths(const std::vector<std::filesystem::path>& paths) {
  std::string out;
  for (const auto& p : paths) out += p.native() + "\n";
  std::fputs(out.c_str(), stdout);
}

std::optional<std::string> optional_text(const std::string& text) {
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace

int run(int argc, char** argv) {
  CLI::App app{"Dependency fetching and source discovery of one workspace"};
  app.require_subcommand(1);
  std::string root, variant, stage;
  bool no_prefer_lock = false, ip = false, bench = false, deps = false;
  trov_lib::GitLimits defaults;
  long ls_remote_limit = defaults.ls_remote.count(), clone_limit = defaults.clone.count();

  // When the first argument names a subcommand, only that one is defined: defining all of them
  // with their options takes a good part of a warm install. The others stay null.
  constexpr std::array<std::string_view, 7> names{
      "install", "present", "sources", "constraints", "fingerprint", "vhdl-ls", "stubs"};
  const std::string_view first = argc > 1 ? argv[1] : "";
  const bool named = std::find(names.begin(), names.end(), first) != names.end();
  auto define = [&](const char* name, const char* description) -> CLI::App* {
    if (named && first != name) return nullptr;
    auto* sub = app.add_subcommand(name, description);
    sub->add_option("root", root)->required();
    return sub;
  };
  auto parsed = [](const CLI::App* sub) { return sub != nullptr && sub->parsed(); };

  auto* install = define("install", "Fetch what is missing and rewrite trov.lock");
  if (install) {
    install->add_flag("--no-prefer-lock", no_prefer_lock, "Resolve branches anew");
    install->add_option("--ls-remote-limit", ls_remote_limit, "Seconds a branch look-up may take")
        ->check(CLI::PositiveNumber);
    install->add_option("--clone-limit", clone_limit, "Seconds a download may take")
        ->check(CLI::PositiveNumber);
  }
  auto* present = define("present", "Whether nothing needs fetching");
  auto* sources = define("sources", "VHDL source files");
  if (sources) {
    sources->add_option("--variant", variant);
    sources->add_flag("--ip", ip);
    sources->add_flag("--bench", bench);
    sources->add_flag("--deps", deps);
  }
  auto* constraints = define("constraints", "Constraint files");
  if (constraints) constraints->add_option("--stage", stage);
  auto* fingerprint = define("fingerprint", "The synthesis fingerprint");
  if (fingerprint) fingerprint->add_option("--variant", variant);
  auto* vhdl_ls = define("vhdl-ls", "The VHDL library configuration");
  if (vhdl_ls) {
    vhdl_ls->add_option("--variant", variant);
    vhdl_ls->add_flag("--bench", bench);
  }
  define("stubs", "Write IP stubs");
  CLI11_PARSE(app, argc, argv);

  if (parsed(install)) {
    const trov_lib::GitLimits limits{std::chrono::seconds(ls_remote_limit),
                                     std::chrono::seconds(clone_limit)};
    auto report =
        trov_lib::fetch_blocking_with_workspace_credentials(root, !no_prefer_lock, limits);
    if (!report) return fail(report.error());
    for (const auto& r : *report)
      fmt::print("{} {} {}\n", r.name, r.commit, r.cached ? "cached" : "fetched");
    return 0;
  }
  if (parsed(present)) {
    fmt::print("{}\n", trov_lib::dependencies_present(root));
    return 0;
  }
  if (parsed(sources)) {
    if (deps) {
      // Static: the tool ends through std::_Exit, which runs no static destructor, so thousands
      // of paths made on other threads are not freed one by one just before the exit.
      static const auto list = trov_lib::vhdl_dependency_sources_ext(root, true, false);
      if (!list) return fail(list.error());
      std::size_t size = 0;
      for (const auto& s : *list) size += s.library.size() + s.path.native().size() + 2;
      std::string out;
      out.reserve(size);
      for (const auto& s : *list) {
        out += s.library;
        out += ' ';
        out += s.path.native();
        out += '\n';
      }
      std::fwrite(out.data(), 1, out.size(), stdout);
      return 0;
    }
    auto list = ip      ? trov_lib::vhdl_ip_sources(root)
                : bench ? trov_lib::vhdl_bench_sources(root)
                        : trov_lib::vhdl_design_sources_for_variant(root, optional_text(variant));
    if (!list) return fail(list.error());
    print_paths(*list);
    return 0;
  }
  if (parsed(constraints)) {
    auto list = trov_lib::design_constraints_in(root, optional_text(stage));
    if (!list) return fail(list.error());
    print_paths(*list);
    return 0;
  }
  if (parsed(fingerprint)) {
    auto value = trov_lib::synth_source_fingerprint(root, optional_text(variant));
    if (!value) return fail(value.error());
    fmt::print("{}\n", *value);
    return 0;
  }
  if (parsed(vhdl_ls)) {
    auto config = trov_lib::render_vhdl_ls_config(root, optional_text(variant), bench);
    if (!config) return fail(config.error());
    std::vector<std::string> names;
    for (const auto& [name, lib] : config->libraries) names.push_back(name);
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
      const auto& lib = config->libraries.at(name);
      fmt::print("[{}]{}\n", name, lib.external.value_or(false) ? " external" : "");
      print_paths(lib.files);
    }
    return 0;
  }
  auto written = trov_lib::write_ip_stubs_from_templates(root);
  if (!written) return fail(written.error());
  fmt::print("{}\n", *written);
  return 0;
}

int main(int argc, char** argv) {
  // A refused fetch must end in an error, not in SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
  const int code = run(argc, argv);
  // A git operation that outlived its time limit may still wait on a server that never answers;
  // the tool ends without waiting for it, and without destructors that could race with it.
  std::fflush(nullptr);
  std::_Exit(code);
}
