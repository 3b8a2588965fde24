// File: trov-lib/sim/plot.cpp
#include "trov-lib/sim/plot.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <thread>
#include <utility>

#include "platform/base/error.hpp"
#include "platform/fs/beneath.hpp"
#include "platform/fs/fd.hpp"
#include "platform/fs/whole_file.hpp"
#include "platform/text/unicode.hpp"
#include "trov-lib/sim/internal/chart.hpp"
#include "trov-lib/sim/internal/eye.hpp"
#include "trov-lib/sim/internal/prn_parse.hpp"
#include "trov-lib/sim/internal/upper.hpp"
#include "trov-lib/sim/number.hpp"

namespace trov_lib::sim::plot {
namespace {

using internal::next_field;
using trov_core::TrovError;

// Every error that leaves the public functions here gets its Simulation kind from this helper. The
// drawing helpers answer plain strings, which `generate_plots` wraps with the image's path and
// passes on through here.
TrovError simulation(std::string message) { return TrovError::Simulation{std::move(message)}; }

// File names are raw bytes and need not be UTF-8, so the result is for messages only; files are
// opened with the path itself.
std::string shown(const std::filesystem::path& path) {
  return platform::text::to_utf8_lossy(path.native());
}

// ---- the table ---------------------------------------------------------------------------

// The rows of one stretch of the table text, parsed on their own thread.
struct Chunk {
  // One entry per accepted row. A slot's list is as long as this one unless its name occurs more
  // than once in the header.
  std::vector<double> time;
  std::vector<std::vector<double>> slots;  // one list per distinct column name
  bool ended = false;                      // the table's end was met inside this stretch
  bool valid_utf8 = true;
};

// Whether `line` ends the table: a line starting with "End", or one of white space only.
bool ends_table(std::string_view line) {
  // A data row starts with a digit: decided by its first byte without looking further.
  if (!line.empty()) {
    // Three kinds of first byte need the full test below: 'E' may begin "End", a space or control
    // byte may begin a blank line, and a byte from 0x80 up belongs to a multi-byte character that
    // `trim` has to judge.
    const auto first = static_cast<unsigned char>(line.front());
    if (first < 0x80 && first != 'E' && first > ' ') return false;
  }
  return line.starts_with("End") || internal::trim(line).empty();
}

// UTF-8 validity, eight bytes at a time while the text is ASCII (as tables nearly always are).
bool valid_utf8(std::string_view text) {
  // `i` stops at the first group of eight that holds a byte with its top bit set. Everything
  // before it is ASCII, so `i` is a character boundary and the rest can be checked on its own, as
  // can a tail shorter than eight bytes.
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    // Copied rather than read through a cast pointer, because the text may start at any address.
    std::memcpy(&word, text.data() + i, 8);
    if ((word & 0x8080808080808080ULL) != 0) break;
  }
  return platform::text::is_valid_utf8(text.substr(i));
}

void parse_rows(std::string_view text, std::span<const std::size_t> slot_of, std::size_t slot_count,
                Chunk& chunk) {
  chunk.slots.assign(slot_count, {});
  // The whole stretch is checked before any row is read, so bad bytes after the table's end count
  // too. Stretches are cut just after a newline, which never falls inside a UTF-8 character.
  chunk.valid_utf8 = valid_utf8(text);
  // Rows are counted roughly up front so the lists grow once.
  const auto estimate = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
  chunk.time.reserve(estimate);
  // A name that stands twice in the header feeds one slot twice per row, so its list needs room
  // for twice the rows.
  for (std::size_t s = 0; s < slot_count; ++s)
    chunk.slots[s].reserve(estimate *
                           static_cast<std::size_t>(std::count(slot_of.begin(), slot_of.end(), s)));
  // One row's values, kept until the row is known to have the three fields it needs.
  std::vector<double> row(slot_of.size());
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (ends_table(line)) {
      chunk.ended = true;
      return;
    }
    std::string_view rest = line;
    double time = 0;
    std::size_t fields = 0;
    // Fields past the last signal column are never read.
    for (const std::size_t wanted = slot_of.size() + 2; fields < wanted; ++fields) {
      const std::string_view field = next_field(rest);
      if (field.empty()) break;
      if (fields == 0) continue;
      // A field that is no number counts as 0.0 instead of dropping the row, which keeps the later
      // fields in their columns.
      const double value = read_f64(field).value_or(0.0);
      if (fields == 1) {
        time = value;
      } else {
        row[fields - 2] = value;
      }
    }
    // A row needs its first field, a time and at least one signal value. With no signal columns in
    // the header no row gets this far, so the time list stays empty as well.
    if (fields < 3) continue;
    chunk.time.push_back(time);
    // `row` still holds the previous row's values, so columns this row did not reach must get 0.0
    // explicitly. With three signal columns and a row of four fields, the first two take their
    // values and the third gets 0.0. Each column gets an entry either way, which keeps the lists
    // in step with the times.
    for (std::size_t j = 0; j < slot_of.size(); ++j)
      chunk.slots[slot_of[j]].push_back(j + 2 < fields ? row[j] : 0.0);
  }
}

// How many threads share `bytes` of work: one per MiB, at most one per processor.
std::size_t threads_for(std::size_t bytes) {
  // `hardware_concurrency` may answer 0 when the count is unknown, and less than 1 MiB shifts down
  // to 0; the lower bound turns both into one thread. 5 MiB on eight processors gives five
  // threads, and sixteen is the ceiling.
  return std::clamp<std::size_t>(
      std::min<std::size_t>(std::thread::hardware_concurrency(), bytes >> 20), 1, 16);
}

// Runs body(i) for i in [0, n), on threads when there is more than one.
template <class F>
void for_each_index(std::size_t n, F body) {
  // A single piece runs on the calling thread, sparing small tables the cost of starting one.
  if (n <= 1) {
    for (std::size_t i = 0; i < n; ++i) body(i);
    return;
  }
  // Each `jthread` joins when the vector is destroyed, so the function returns only after all
  // bodies have ended. That is what makes it sound to capture `body`, and the callers' locals, by
  // reference. The bodies run at once and may write only what belongs to their own index; an
  // exception escaping one on a worker ends the process.
  std::vector<std::jthread> workers;
  for (std::size_t i = 0; i < n; ++i) workers.emplace_back([&body, i] { body(i); });
}

// The flag travels beside the data because only `parse_prn` turns bad UTF-8 into an error;
// `parse_prn_text` hands back the table regardless.
struct Parsed {
  PrnData data;
  bool valid_utf8 = true;
};

// The header fixes the columns first, then the body's stretches are parsed side by side, and last
// the lists of the stretches in use are joined in file order. Both thread phases finish before
// their results are read.
Parsed parse_table(std::string_view text) {
  Parsed out;
  const std::size_t nl = text.find('\n');
  std::string_view header = text.substr(0, nl);
  out.valid_utf8 = valid_utf8(header);
  if (!header.empty() && header.back() == '\r') header.remove_suffix(1);
  // A header without a newline leaves an empty body: no stretch is made, and every named column
  // ends up with an empty list.
  std::string_view body = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);

  PrnData& data = out.data;
  // `distinct` holds each name once and `slot_of` maps a signal column to its place there. Signal
  // columns V(a), V(b), v(a) give the names V(A), V(B), V(A), two distinct ones and the slots 0,
  // 1, 0.
  std::vector<std::string> distinct;
  std::vector<std::size_t> slot_of;
  std::string_view rest = header;
  for (int k = 0;; ++k) {
    std::string_view field = next_field(rest);
    if (field.empty()) break;
    if (k < 2) continue;
    // Names are stored in upper case, and `eval_signal` raises its expression the same way, so
    // look-ups ignore letter case.
    std::string name = internal::to_upper(field);
    const auto at = std::find(distinct.begin(), distinct.end(), name);
    // For a new name `at` is the end, so this difference is already the index the push below will
    // give it. It must be taken before that push, which can invalidate `at`.
    slot_of.push_back(static_cast<std::size_t>(at - distinct.begin()));
    if (at == distinct.end()) distinct.push_back(name);
    data.names.push_back(std::move(name));
  }

  // Large tables are cut at line ends into stretches parsed side by side; the table is then the
  // stretches in order up to the first one that met the table's end.
  const std::size_t threads = threads_for(body.size());
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (std::size_t t = 1; t <= threads && start < body.size(); ++t) {
    // A very long line can carry `start` past the next even share, so the cut never goes behind
    // it. With 4,000,000 bytes and three threads the first share ends at 1,333,333, and the cut
    // then moves to just after the next newline. Fewer pieces than threads may result.
    std::size_t cut = std::max(start, body.size() * t / threads);
    const std::size_t line_end = body.find('\n', cut);
    cut = t == threads || line_end == std::string_view::npos ? body.size() : line_end + 1;
    pieces.push_back(body.substr(start, cut - start));
    start = cut;
  }
  // Sized before any thread starts, so that each worker fills its own element and nothing is
  // reallocated under the others.
  std::vector<Chunk> chunks(pieces.size());
  for_each_index(pieces.size(), [&](std::size_t i) {
    parse_rows(pieces[i], slot_of, distinct.size(), chunks[i]);
  });
  for (const auto& chunk : chunks) out.valid_utf8 = out.valid_utf8 && chunk.valid_utf8;

  // The stretches in use, joined: one thread per list (the time list and each column), since
  // making a large list is mostly touching fresh memory, which threads do side by side.
  std::size_t used = 0;
  // The stretch that met the end is counted too, since its rows before that point belong to the
  // table. The stretches after it were parsed in vain and are left out.
  while (used < chunks.size())
    if (chunks[used++].ended) break;
  // List 0 is the time and list s + 1 is slot s; `piece` undoes the same shift.
  std::vector<std::vector<double>> lists(distinct.size() + 1);
  auto piece = [&](std::size_t list, std::size_t c) -> const std::vector<double>& {
    return list == 0 ? chunks[c].time : chunks[c].slots[list - 1];
  };
  for_each_index(lists.size(), [&](std::size_t list) {
    std::size_t total = 0;
    for (std::size_t c = 0; c < used; ++c) total += piece(list, c).size();
    lists[list].reserve(total);
    for (std::size_t c = 0; c < used; ++c)
      lists[list].insert(lists[list].end(), piece(list, c).begin(), piece(list, c).end());
  });
  data.time = std::move(lists[0]);
  for (std::size_t s = 0; s < distinct.size(); ++s)
    data.columns[distinct[s]] = std::move(lists[s + 1]);
  return out;
}

// The whole file, read by several threads at once when it is large (copying out of the page
// cache is a good part of reading a big table).
std::expected<std::string, std::error_code> read_table_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(platform::fs::last_error());
  platform::fs::Fd owned(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::unexpected(platform::fs::last_error());
  // Anything that is not a regular file has no size to divide among threads, and below 8 MiB
  // splitting is not tried; both are read whole by the path.
  if (!S_ISREG(st.st_mode) || st.st_size < (8 << 20)) return platform::fs::read_whole_file(path);
  const auto size = static_cast<std::size_t>(st.st_size);
  const std::size_t threads = threads_for(size);
  std::vector<std::error_code> errors(threads);
  std::vector<std::size_t> got(threads, 0);
  std::string text;
  // Filled in place: no zeroing pass first, and the pages are touched by the reading threads.
  text.resize_and_overwrite(size, [&](char* buffer, std::size_t) {
    for_each_index(threads, [&](std::size_t t) {
      const std::size_t from = size * t / threads;
      const std::size_t to = size * (t + 1) / threads;
      // `pread` carries its own offset, so the threads can share one descriptor without disturbing
      // each other's position. A short read just goes round again from where it stopped.
      while (from + got[t] < to) {
        const ssize_t n = ::pread(fd, buffer + from + got[t], to - from - got[t],
                                  static_cast<off_t>(from + got[t]));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) errors[t] = platform::fs::last_error();
        if (n <= 0) {
          // `resize_and_overwrite` requires every byte of the kept size to be set, so what an
          // error or an early end of file left unread is zeroed. These zeros never reach the
          // caller: the checks after the reading see the error or the short count.
          std::memset(buffer + from + got[t], 0, to - from - got[t]);
          break;
        }
        got[t] += static_cast<std::size_t>(n);
      }
    });
    return size;
  });
  // A read error is reported before the counts are compared, because it leaves a short count as
  // well and would otherwise look like a file that shrank.
  for (const auto& e : errors)
    if (e) return std::unexpected(e);
  // A file that shrank meanwhile is read again the plain way.
  for (std::size_t t = 0; t < threads; ++t)
    if (got[t] != size * (t + 1) / threads - size * t / threads)
      return platform::fs::read_whole_file(path);
  return text;
}

}  // namespace

std::expected<PrnData, TrovError> parse_prn_text(std::string_view text) {
  if (text.empty()) return std::unexpected(simulation("Empty .prn file"));
  return parse_table(text).data;
}

std::expected<PrnData, TrovError> parse_prn(const std::filesystem::path& path) {
  auto text = read_table_file(path);
  if (!text)
    return std::unexpected(simulation(fmt::format("Failed to read .prn file {}: {}", shown(path),
                                                  platform::system_error_text(text.error()))));
  if (text->empty()) return std::unexpected(simulation("Empty .prn file"));
  Parsed parsed = parse_table(*text);
  // Validity is known only now because each worker checks its own stretch while parsing. A bad
  // byte anywhere in the file refuses the whole table.
  if (!parsed.valid_utf8)
    return std::unexpected(simulation(fmt::format(
        "Failed to read .prn file {}: stream did not contain valid UTF-8", shown(path))));
  // A member of a local is not moved on return by itself; without the explicit move the whole
  // table would be copied.
  return std::move(parsed.data);
}

// ---- the directives ------------------------------------------------------------------------

std::vector<PlotDirective> parse_plot_directives_text(std::string_view text) {
  // A line such as `* @plot eye V(P)-V(N) ui=400ps label="RX"` gives an eye directive with one
  // signal, a unit interval of 400e-12 s and the label RX. Lines that don't fit are passed over
  // without an error, and directives keep the order of the text.
  std::vector<PlotDirective> out;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = internal::trim(text.substr(0, nl));
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (!line.starts_with('*')) continue;
    // Any run of leading stars is dropped; a line of nothing but stars becomes empty and fails the
    // next test.
    line = internal::trim(line.substr(line.find_first_not_of('*') == std::string_view::npos
                                          ? line.size()
                                          : line.find_first_not_of('*')));
    if (!line.starts_with("@plot")) continue;
    std::string_view rest = internal::trim(line.substr(5));
    std::string_view first = next_field(rest);
    if (first.empty()) continue;
    PlotDirective directive;
    // The kind is matched in any letter case, while "@plot", "ui=", "label=" and the unit suffixes
    // must be written exactly so.
    const std::string kind = internal::to_lower(first);
    if (kind == "eye") {
      directive.kind = PlotKind::Eye;
    } else if (kind == "timeseries") {
      directive.kind = PlotKind::TimeSeries;
    } else {
      continue;
    }
    for (;;) {
      std::string_view token = next_field(rest);
      if (token.empty()) break;
      if (token.starts_with("ui=")) {
        std::string_view value = token.substr(3);
        double scale = 1;
        // With two characters or more in the value, the last two of the token lie wholly inside it
        // and can't take in the '='.
        if (value.size() >= 2) {
          const std::string_view suffix = token.substr(token.size() - 2);
          if (suffix == "ps")
            scale = 1e-12;
          else if (suffix == "ns")
            scale = 1e-9;
          else if (suffix == "us")
            scale = 1e-6;
          else if (suffix == "ms")
            scale = 1e-3;
          // A scale still at 1 means that no unit was found, so the number is taken as seconds:
          // "ui=2e-9" is 2 ns.
          if (scale != 1) value.remove_suffix(2);
        }
        const auto number = read_f64(value);
        // The last "ui=" on the line decides. One that is no number clears an earlier one, and
        // `generate_plots` then falls back to its default.
        directive.ui = number ? std::optional<double>(*number * scale) : std::nullopt;
      } else if (token.starts_with("label=")) {
        std::string_view label = token.substr(6);
        while (label.starts_with('"')) label.remove_prefix(1);
        while (label.ends_with('"')) label.remove_suffix(1);
        directive.label = std::string(label);
      } else {
        // Any other token is kept as a signal expression unchecked, since the table isn't known
        // here; `eval_signal` finds out later whether it exists.
        directive.signals.emplace_back(token);
      }
    }
    out.push_back(std::move(directive));
  }
  return out;
}

std::expected<std::vector<PlotDirective>, TrovError> parse_plot_directives(
    const std::filesystem::path& path) {
  auto text = platform::fs::read_whole_file(path);
  std::string why;
  if (!text)
    why = platform::system_error_text(text.error());
  else if (!platform::text::is_valid_utf8(*text))
    why = "stream did not contain valid UTF-8";
  if (!why.empty())
    return std::unexpected(
        simulation(fmt::format("Failed to read netlist {}: {}", shown(path), why)));
  return parse_plot_directives_text(*text);
}

std::optional<std::vector<double>> eval_signal(const PrnData& data, std::string_view expression) {
  const std::string upper = internal::to_upper(expression);
  // The whole expression is tried as a column first, so a column whose own name contains a '-'
  // wins over a subtraction.
  if (auto it = data.columns.find(upper); it != data.columns.end()) return it->second;
  // Only the first '-' splits: V(P)-V(N) subtracts column V(N) from column V(P), row by row. Both
  // sides must be columns, as constants and longer sums are not evaluated.
  const std::size_t dash = upper.find('-');
  if (dash == std::string::npos) return std::nullopt;
  auto a = data.columns.find(upper.substr(0, dash));
  auto b = data.columns.find(upper.substr(dash + 1));
  if (a == data.columns.end() || b == data.columns.end()) return std::nullopt;
  // Columns can differ in length when a name is repeated in the header, so the difference stops at
  // the shorter one.
  std::vector<double> out(std::min(a->second.size(), b->second.size()));
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = a->second[i] - b->second[i];
  return out;
}

// ---- the images ----------------------------------------------------------------------------

namespace {

using internal::Rgb;

// The series colours are taken in turn with `% 6`, which must match the number of entries here.
constexpr Rgb kPalette[] = {{80, 200, 255}, {255, 100, 120}, {120, 255, 120},
                            {255, 200, 80}, {200, 120, 255}, {255, 160, 200}};
constexpr Rgb kEye{0, 255, 128};
constexpr double kMaxEyeWindows = 1e6;

struct TimeUnit {
  const char* name;
  double factor;
};

// `basis` is a span in seconds and `factor` turns seconds into the unit. Two unit intervals of 400
// ps span 8e-10 s, which gives "ps" and an axis up to 800. Zero, negative and NaN spans also fall
// through to "ps".
TimeUnit time_unit(double basis) {
  if (basis >= 1e-3) return {"ms", 1e3};
  if (basis >= 1e-6) return {"us", 1e6};
  if (basis >= 1e-9) return {"ns", 1e9};
  return {"ps", 1e12};
}

// A range that a chart can map: a range of no width around v becomes [-1, 1] for 0 and
// v ± 1 % of |v| otherwise.
std::pair<double, double> widen_degenerate(double lo, double hi) {
  if (lo != hi) return {lo, hi};
  if (lo == 0) return {-1, 1};
  // A constant 3.3 becomes 3.267 to 3.333.
  const double d = std::abs(lo) * 0.01;
  return {lo - d, lo + d};
}

// The y range of the values: lowest to highest of the finite values, widened by a tenth of the
// span on each side; none when no value is finite.
std::optional<std::pair<double, double>> value_range(std::span<const std::vector<double>> series) {
  // The bounds start crossed over, so they are still crossed at the end only if no finite value
  // was met.
  double lo = INFINITY, hi = -INFINITY;
  for (const auto& values : series)
    for (double v : values)
      if (std::isfinite(v)) lo = std::min(lo, v), hi = std::max(hi, v);
  if (lo > hi) return std::nullopt;
  if (lo == hi) return widen_degenerate(lo, hi);
  // Values from 0 to 1.8 give a pad of 0.18 and the range -0.18 to 1.98. Near the limits of a
  // double the span or the padded ends can overflow, and then the bare range is kept.
  const double pad = (hi - lo) * 0.1;
  if (!std::isfinite(lo - pad) || !std::isfinite(hi + pad)) return std::pair{lo, hi};
  return std::pair{lo - pad, hi + pad};
}

// What one directive needs from the drawing layer, shared by all directives of a call.
struct Painter {
  std::optional<std::expected<internal::Font, std::string>> font;
  const std::expected<internal::Font, std::string>& get_font() {
    // Loaded at the first plot that has something to draw, and a failure is remembered like a
    // success, so later directives neither load again nor see a different outcome.
    if (!font) font = internal::Font::monospace();
    return *font;
  }
};

// `Nothing` is a normal outcome, such as unknown signals or an empty table: the image stays blank
// and no error is raised.
enum class Drawn { Nothing, Something };

std::expected<Drawn, std::string> draw_time_series(const PrnData& data,
                                                   const PlotDirective& directive,
                                                   internal::Canvas& canvas, Painter& painter) {
  if (data.time.empty()) return Drawn::Nothing;
  std::vector<std::vector<double>> series;
  std::vector<internal::LegendEntry> legend;
  for (const auto& expression : directive.signals) {
    auto values = eval_signal(data, expression);
    // A signal the table lacks is skipped without a message and the others are still drawn.
    if (!values) continue;
    // The colour comes from the count of series so far, so this must run before the push below.
    // Legend entry and series then share an index, which the drawing loop relies on.
    legend.push_back({expression, kPalette[series.size() % 6]});
    series.push_back(std::move(*values));
  }
  if (series.empty()) return Drawn::Nothing;
  const auto y = value_range(series);
  // The unit follows the length of the run and not its absolute times. `front` and `back` are
  // valid because an empty table has already returned.
  const TimeUnit unit = time_unit(data.time.back() - data.time.front());
  const auto [x0, x1] =
      widen_degenerate(data.time.front() * unit.factor, data.time.back() * unit.factor);
  if (!y || !std::isfinite(x0) || !std::isfinite(x1)) return Drawn::Nothing;
  const auto& font = painter.get_font();
  if (!font) return std::unexpected(font.error());
  const internal::Axes axes{x0, x1, y->first, y->second, 12, 10, unit.name, "Time", "Voltage"};
  if (auto ok = canvas.frame(*font, directive.label.value_or("Timeseries"), 28, axes); !ok)
    return std::unexpected(ok.error());
  std::vector<double> xs(data.time.size());
  // The points need the same factor as the axis bounds, or the curves would fall outside the
  // frame.
  for (std::size_t i = 0; i < xs.size(); ++i) xs[i] = data.time[i] * unit.factor;
  for (std::size_t s = 0; s < series.size(); ++s)
    canvas.polyline(xs, series[s], legend[s].colour, 1.0, 2);
  if (auto ok = canvas.legend(*font, legend); !ok) return std::unexpected(ok.error());
  return Drawn::Something;
}

std::expected<Drawn, std::string> draw_eye(const PrnData& data, const PlotDirective& directive,
                                           double ui, internal::Canvas& canvas, Painter& painter) {
  // An eye is drawn from the first signal alone; further ones in the directive are ignored.
  if (directive.signals.empty() || data.time.empty()) return Drawn::Nothing;
  const auto values = eval_signal(data, directive.signals.front());
  if (!values) return Drawn::Nothing;
  const auto y = value_range(std::span(&*values, 1));
  if (!y) return Drawn::Nothing;
  const TimeUnit unit = time_unit(2 * ui);
  const auto& font = painter.get_font();
  if (!font) return std::unexpected(font.error());
  const internal::Axes axes{0,         2 * ui * unit.factor, y->first, y->second, 8, 10,
                            unit.name, "Time (modulo 2 UI)", "V(diff)"};
  if (auto ok = canvas.frame(*font, directive.label.value_or("Eye Diagram"), 24, axes); !ok)
    return std::unexpected(ok.error());

  std::vector<double> xs, ys;
  internal::for_each_eye_window(data.time, values->size(), ui,
                                static_cast<std::size_t>(kMaxEyeWindows) + 1,
                                [&](double start, std::span<const std::size_t> rows) {
                                  // A single row makes no line.
                                  if (rows.size() < 2) return;
                                  xs.clear();
                                  ys.clear();
                                  for (std::size_t row : rows) {
                                    // Times are taken relative to the window's start, which lays
                                    // all windows over one another on the same axis of two unit
                                    // intervals. With a start at 4 ns, a row at 5.5 ns is drawn at
                                    // 1.5.
                                    xs.push_back((data.time[row] - start) * unit.factor);
                                    ys.push_back((*values)[row]);
                                  }
                                  canvas.polyline(xs, ys, kEye, 0.4, 1);
                                });
  return Drawn::Something;
}

// Writes the canvas as a PNG named `name` in `dir`: a new file placed over whatever stands there
// (a link is replaced, never followed), keeping the permission bits of a file it replaces.
std::expected<void, std::string> write_image(int dir, const std::string& name,
                                             internal::Canvas& canvas) {
  auto file = platform::fs::NewFile::create(dir, 0666);
  if (!file) return std::unexpected(platform::system_error_text(file.error()));
  struct stat old;
  // The link itself is examined and not its target, so a link is not a regular file here and lends
  // no permission bits.
  if (::fstatat(dir, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode) &&
      ::fchmod(file->fd(), old.st_mode & 07777) != 0)
    return std::unexpected(platform::system_error_text(platform::fs::last_error()));
  if (auto ok = canvas.write_png(file->fd()); !ok) return ok;
  // Placed only after the PNG is fully written, so an earlier failure leaves the old image in
  // place.
  if (auto placed = file->place(name, platform::fs::NewFile::Replace::Yes); !placed)
    return std::unexpected(platform::system_error_text(placed.error()));
  return {};
}

}  // namespace

// An unreadable table or netlist ends the call before anything is drawn. After that each directive
// stands alone: a failure is noted, the loop goes on to the next, and the first failure is the
// answer at the end.
std::expected<void, TrovError> generate_plots(const std::filesystem::path& netlist,
                                              const std::filesystem::path& prn,
                                              const std::filesystem::path& output_dir) {
  auto data = parse_prn(prn);
  if (!data) return std::unexpected(data.error());
  auto directives = parse_plot_directives(netlist);
  if (!directives) return std::unexpected(directives.error());
  // No directives is a success, and the output directory is not even opened.
  if (directives->empty()) return {};

  // A failure here is not reported at once but by each directive in the loop, so that the message
  // can name the image that could not be drawn.
  auto dir = platform::fs::open_directory(output_dir.string());
  Painter painter;
  std::optional<TrovError> first_failure;
  auto fail = [&](std::string message) {
    if (!first_failure) first_failure = simulation(std::move(message));
  };
  for (std::size_t p = 0; p < directives->size(); ++p) {
    const PlotDirective& directive = (*directives)[p];
    const bool eye = directive.kind == PlotKind::Eye;
    const std::string stem = eye ? "eye" : "timeseries";
    // A lone directive gives "eye.png" or "timeseries.png". With several, the number is the
    // position among all directives and not within the kind: a time series followed by an eye
    // gives "timeseries_0.png" and "eye_1.png".
    const std::string name =
        directives->size() == 1 ? stem + ".png" : fmt::format("{}_{}.png", stem, p);
    const std::string image = shown(output_dir / name);

    // 10 ns when the directive gave no usable interval. Time series don't use it, so it is checked
    // for eyes only.
    const double ui = directive.ui.value_or(1e-8);
    if (eye) {
      // Written as a negation so that NaN, which fails every comparison, is refused together with
      // zero and negative values.
      if (!(ui > 0) || !std::isfinite(ui)) {
        fail(fmt::format("eye diagram {}: unit interval {} s is not a positive finite number",
                         image, plain_decimal(ui)));
        continue;
      }
      if (!data->time.empty()) {
        // Windows are two intervals long and start one interval apart, so a run of ten intervals
        // holds nine. Counting them beforehand turns a tiny interval on a long run into an error
        // instead of an endless drawing.
        const double windows = std::floor((data->time.back() - data->time.front()) / ui) - 1;
        if (windows > kMaxEyeWindows) {
          fail(fmt::format("eye diagram {}: {} windows of {} s exceed the limit of 1000000", image,
                           plain_decimal(windows), plain_decimal(ui)));
          continue;
        }
      }
    }
    if (!dir) {
      fail(fmt::format("cannot draw {}: {}", image, platform::system_error_text(dir.error())));
      continue;
    }
    auto canvas = internal::Canvas::create(eye ? 1000 : 1600, 800);
    if (!canvas) {
      fail(fmt::format("cannot draw {}: {}", image, canvas.error()));
      continue;
    }
    auto drawn = eye ? draw_eye(*data, directive, ui, *canvas, painter)
                     : draw_time_series(*data, directive, *canvas, painter);
    // The canvas keeps its own error state, which is asked for only when the drawing reported
    // none, so an earlier and more precise message is not overwritten.
    if (drawn) {
      if (auto ok = canvas->status(); !ok) drawn = std::unexpected(ok.error());
    }
    if (!drawn) {
      fail(fmt::format("cannot draw {}: {}", image, drawn.error()));
      continue;
    }
    // Blank images are written too, but the check below drops their outcome before the error
    // handling and the "wrote" line.
    auto written = write_image(dir->get(), name, *canvas);
    // A blank image is written as a courtesy: its failure is no failure of the plots.
    if (*drawn == Drawn::Nothing) continue;
    if (!written) {
      fail(fmt::format("cannot draw {}: {}", image, written.error()));
      continue;
    }
    fmt::print("wrote {}\n", image);
    // Flushed after each image, so the line shows at once even when standard output is a pipe and
    // therefore buffered.
    std::fflush(stdout);
  }
  // Images written before or after the failure stay on disk; later failures are not reported.
  if (first_failure) return std::unexpected(*first_failure);
  return {};
}

void release_drawing_libraries() { internal::release_drawing_libraries(); }

}  // namespace trov_lib::sim::plot
