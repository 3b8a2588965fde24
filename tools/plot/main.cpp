// File: tools/plot/main.cpp
// plot NETLIST PRN OUTDIR: draws one PNG per plot directive of NETLIST from the table PRN into
// OUTDIR, printing "wrote {path}" per image; a failure is printed and exits with status 1.
#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <string>

#include "trov-lib/sim/plot.hpp"

int main(int argc, char** argv) {
  CLI::App app{"Draws the waveform plots of a netlist's plot directives from a result table."};
  std::string netlist, prn, outdir;
  app.add_option("NETLIST", netlist, "circuit netlist holding the plot directives")->required();
  app.add_option("PRN", prn, "the circuit simulator's table of results")->required();
  app.add_option("OUTDIR", outdir, "directory the images are written to")->required();
  CLI11_PARSE(app, argc, argv);
  auto done = trov_lib::sim::plot::generate_plots(netlist, prn, outdir);
  if (!done) {
    fmt::print(stderr, "plot: {}\n", done.error().message());
    return 1;
  }
  trov_lib::sim::plot::release_drawing_libraries();
  return 0;
}
