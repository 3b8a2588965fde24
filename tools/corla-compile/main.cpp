// File: tools/corla-compile/main.cpp
// Loads a corla entry module with its imports and prints the lowered Tcl program with its
// preludes on standard output, or the problems found on standard error (exit status 1).
// Warnings are printed too but do not stop the program from being written.
//
//   corla-compile [--root DIR] [--dep NAME=DIR]... [--warm N] ENTRY
//
// ENTRY is resolved like a `src` path written in a file of DIR (default: the current directory).
// --warm N loads and compiles N more times in the same process first and prints the best time of
// those runs on standard error: the cost once the heap is warm, as in a long-running agent, where
// a fresh process also pays for touching its memory the first time.

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "trov-corla/compile.hpp"
#include "trov-corla/loader.hpp"
#include "trov-corla/problems.hpp"
#include "trov-corla/src_path.hpp"

namespace {

namespace fs = std::filesystem;

class SilentObserver final : public trov_corla::loader::LoadObserver {
 public:
  void on_source(std::string_view, const fs::path&) override {}
  void on_parsed(const fs::path&, std::string_view) override {}
};

void print(const std::vector<trov_corla::problems::Problem>& problems) {
  for (const auto& p : problems) fmt::print(stderr, "{}\n", p.line);
}

int report_load_error(const trov_corla::loader::LoadError& error) {
  print(trov_corla::problems::of_load_error(error));
  fmt::print(stderr, "error: {}\n", error.message());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Compile a corla module and its imports to Tcl"};
  std::string entry;
  std::string root = ".";
  std::vector<std::string> deps;
  app.add_option("entry", entry, "entry module, resolved like a `src` path")->required();
  app.add_option("--root", root, "directory the entry is resolved from");
  app.add_option("--dep", deps, "a dependency as NAME=DIR, for `src @NAME/...`");
  unsigned warm = 0;
  app.add_option("--warm", warm, "compile this many more times first and print the best time");
  CLI11_PARSE(app, argc, argv);

  trov_corla::src_path::Resolver resolver;
  for (const std::string& dep : deps) {
    const auto eq = dep.find('=');
    if (eq == std::string::npos || eq == 0) {
      fmt::print(stderr, "error: --dep wants NAME=DIR, got `{}`\n", dep);
      return 2;
    }
    resolver = std::move(resolver).with_dep(dep.substr(0, eq), dep.substr(eq + 1));
  }

  auto resolved = resolver.resolve(root, entry);
  if (!resolved) {
    fmt::print(stderr, "error: {}\n", resolved.error().message());
    return 1;
  }
  SilentObserver observer;
  if (warm > 0) {
    double best = 0;
    for (unsigned i = 0; i < warm; ++i) {
      const auto start = std::chrono::steady_clock::now();
      auto loaded = trov_corla::loader::load_with_preloaded(*resolved, resolver, observer, {});
      if (!loaded) return report_load_error(loaded.error());
      const auto compiled = trov_corla::compile::compile_program(loaded->text);
      const double seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (i == 0 || seconds < best) best = seconds;
    }
    fmt::print(stderr, "warm: best of {} runs: {:.3f} s\n", warm, best);
  }
  auto program = trov_corla::loader::load_with_preloaded(*resolved, resolver, observer, {});
  if (!program) return report_load_error(program.error());

  const auto compiled = trov_corla::compile::compile_program(program->text);
  const auto problems = trov_corla::problems::of_program(*program, compiled);
  print(problems);
  if (trov_corla::problems::any_error(problems)) return 1;

  std::fwrite(compiled.tcl.data(), 1, compiled.tcl.size(), stdout);
  const int status = std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
  // The syntax tree of a large program has millions of nodes; freeing them one by one only delays
  // the exit, so leave without running destructors.
  std::_Exit(status);
}
