// File: tools/vhdl-order/main.cpp
// Prints the given VHDL files in dependency order, one path per line: every file after the
// files declaring the design units it needs. The files are ordered as the library `--library`
// names (`work` when not given), so that units naming their library by its own name (as context
// declarations must) are ordered too.
//
//   vhdl-order [--std 2008|2019] [--library NAME] [--files-from LIST] FILE...
#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "trov-core/file_cache.hpp"
#include "trov-core/names.hpp"
#include "trov-core/ordering.hpp"
#include "trov-core/record_processor.hpp"
#include "trov-core/standard.hpp"

int main(int argc, char** argv) {
  CLI::App app{"Prints VHDL files in dependency order"};
  std::string standard_text = "2008";
  std::string library = "work";
  std::string files_from;
  std::vector<std::string> paths;
  app.add_option("--std", standard_text, "VHDL standard: 2008 or 2019");
  app.add_option("--library", library, "The library the files are analysed into (default work)");
  app.add_option("--files-from", files_from, "Read further file paths from this file, one a line");
  app.add_option("files", paths, "VHDL files");
  CLI11_PARSE(app, argc, argv);

  auto standard = trov_core::VhdlStandard::from_str(standard_text);
  if (!standard) {
    fmt::print(stderr, "vhdl-order: {}\n", standard.error());
    return 2;
  }
  if (!trov_core::is_library_name(library)) {
    fmt::print(stderr, "vhdl-order: --library '{}' is not a VHDL identifier\n", library);
    return 2;
  }
  std::vector<std::filesystem::path> files(paths.begin(), paths.end());
  if (!files_from.empty()) {
    std::ifstream in(files_from);
    if (!in) {
      fmt::print(stderr, "vhdl-order: cannot read {}\n", files_from);
      return 2;
    }
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) files.emplace_back(line);
    }
  }

  trov_core::RecordProcessor processor(*standard);
  trov_core::FileCache cache;
  if (auto sorted = trov_core::sort_files_by_dependencies(processor, files, cache, library);
      !sorted) {
    fmt::print(stderr, "vhdl-order: {}\n", sorted.error().message());
    return 1;
  }
  std::string out;
  for (const auto& file : files) {
    out += file.native();
    out += '\n';
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}
