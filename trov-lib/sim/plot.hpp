// File: trov-lib/sim/plot.hpp
// Waveform plots of a mixed-signal run: the `@plot` directives written as comments in a circuit
// netlist, the circuit simulator's `.prn` table of results, and one PNG image per directive.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "trov-core/error.hpp"

namespace trov_lib::sim::plot {

/// What a directive draws.
enum class PlotKind { TimeSeries, Eye };

/// One `@plot` directive of a netlist.
struct PlotDirective {
  /// The unit interval in seconds (eye diagrams); none when absent or not a number.
  std::optional<double> ui;
  /// Signal expressions as written: a column name, or two joined by '-' for their difference.
  std::vector<std::string> signals;
  /// The image's caption; none gives the kind's default caption.
  std::optional<std::string> label;
  PlotKind kind = PlotKind::TimeSeries;

  bool operator==(const PlotDirective&) const = default;
};

/// The circuit simulator's table of results.
struct PrnData {
  /// The second column of every data row, in row order.
  std::vector<double> time;
  /// One list per signal column, keyed by its upper-case header name. A name repeated in the
  /// header has one list that both columns add to.
  std::unordered_map<std::string, std::vector<double>> columns;
  /// The upper-case signal column names in header order, repeats included.
  std::vector<std::string> names;
};

/// Reads the table at `path`. A row with fewer than three fields is passed over; a missing or
/// malformed field reads as 0.0; the table ends at the end of the file, a line beginning with
/// "End" or the first blank line. Errors (Simulation): "Failed to read .prn file {path}: {error}",
/// "Empty .prn file".
std::expected<PrnData, trov_core::TrovError> parse_prn(const std::filesystem::path& path);

/// The table held in `text` (already known to be UTF-8), as `parse_prn` reads it.
std::expected<PrnData, trov_core::TrovError> parse_prn_text(std::string_view text);

/// The directives of the netlist at `path`, in netlist order. Error (Simulation): "Failed to read
/// netlist {path}: {error}".
std::expected<std::vector<PlotDirective>, trov_core::TrovError> parse_plot_directives(
    const std::filesystem::path& path);

/// The directives found in the netlist text `text`.
std::vector<PlotDirective> parse_plot_directives_text(std::string_view text);

/// The values of a signal expression: a column named by it (letter case ignored), else the
/// difference of two columns named by its parts around the first '-', as long as the shorter
/// one; none when neither resolves.
std::optional<std::vector<double>> eval_signal(const PrnData& data, std::string_view expression);

/// Draws one image per directive of the netlist into `output_dir` ("timeseries.png"/"eye.png",
/// or "timeseries_{n}.png"/"eye_{n}.png" when there are several) and prints "wrote {path}" for
/// each image that shows something. An image with nothing to show is written blank. The table is
/// read before the netlist and both before anything is drawn. A directive that cannot be drawn
/// (a unit interval that is not a positive finite number, too many eye windows, a drawing
/// failure) leaves its image out, the others are still drawn, and the first such failure is the
/// result (Simulation).
std::expected<void, trov_core::TrovError> generate_plots(const std::filesystem::path& netlist,
                                                         const std::filesystem::path& prn,
                                                         const std::filesystem::path& output_dir);

/// Gives back what the drawing libraries keep for the rest of the process after plots were drawn,
/// so that a program that drew them ends with nothing of theirs allocated; does nothing (and loads
/// nothing) when no plot was drawn. For a program's end: no plot may be being drawn.
void release_drawing_libraries();

}  // namespace trov_lib::sim::plot
