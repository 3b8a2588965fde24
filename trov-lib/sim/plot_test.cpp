// File: trov-lib/sim/plot_test.cpp
// The result table reader (checked against awk), the plot directives, and the images, which an
// independent PNG decoder written in Python's standard library reads back.
#include "trov-lib/sim/plot.hpp"

#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "trov-lib/sim/internal/chart.hpp"
#include "trov-lib/sim/internal/test_support.hpp"
#include "trov-lib/testing/temp_dir.hpp"

namespace trov_lib::sim::plot {
namespace {

using trov_lib::testing::TempDir;
namespace fs = std::filesystem;

std::string run_capture(const std::string& command) { return testing::run_shell(command).output; }

// What the independent decoder reads from an image.
struct Png {
  int width = 0, height = 0;
  std::string corner;
  std::map<std::string, long> colours;
  long count(const std::string& rgb) const {
    auto it = colours.find(rgb);
    return it == colours.end() ? 0 : it->second;
  }
};

Png decode(const fs::path& png) {
  const fs::path script = fs::path(TROV_SIM_TESTDATA) / "png_colours.py";
  // Debian's interpreter: the decoder needs nothing beyond the standard library.
  const std::string json =
      run_capture("/usr/bin/python3 '" + script.string() + "' '" + png.string() + "'");
  auto j = nlohmann::json::parse(json, nullptr, false);
  Png out;
  if (j.is_discarded()) {
    ADD_FAILURE() << "cannot decode " << png << ": " << json;
    return out;
  }
  out.width = j["width"];
  out.height = j["height"];
  out.corner =
      fmt::format("{},{},{}", int(j["corner"][0]), int(j["corner"][1]), int(j["corner"][2]));
  for (auto& [k, v] : j["colours"].items()) out.colours[k] = v;
  return out;
}

const char* const kBackground = "24,24,32";
const char* const kPalette[] = {"80,200,255", "255,100,120", "120,255,120",
                                "255,200,80", "200,120,255", "255,160,200"};

// A table shaped like the circuit simulator's: index, time, then the columns; "End" at the end.
std::string table(const std::vector<std::string>& names, std::size_t rows, double dt,
                  const std::function<std::vector<double>(double)>& values) {
  std::string out = "Index TIME";
  for (const auto& n : names) out += " " + n;
  out += "\n";
  for (std::size_t i = 0; i < rows; ++i) {
    const double t = static_cast<double>(i) * dt;
    out += fmt::format("{} {:e}", i, t);
    for (double v : values(t)) out += fmt::format(" {:e}", v);
    out += "\n";
  }
  out += "End of Xyce(TM) Simulation\n";
  return out;
}

struct Generated {
  bool ok;
  std::string error;
  std::string out;
};

Generated generate(const TempDir& dir, const std::string& netlist, const std::string& prn) {
  dir.write("top.cir", netlist);
  dir.write("top.cir.prn", prn);
  fs::create_directories(dir.path() / "out");
  ::testing::internal::CaptureStdout();
  auto done =
      generate_plots(dir.path() / "top.cir", dir.path() / "top.cir.prn", dir.path() / "out");
  std::string out = ::testing::internal::GetCapturedStdout();
  return {done.has_value(), done ? "" : done.error().message(), out};
}

TEST(ParsePrn, MatchesAwkOnSimulatorShapedTables) {
  TempDir dir;
  // CRLF line ends, an "End" line, a row too short to count, a malformed number (read as 0),
  // a missing trailing field (0 too), and rows after the end that must not be read.
  const std::string text =
      "Index   TIME   V(OUT_P)  v(out_n)  I(VDD)\r\n"
      "0  0.000000e+00  1.5e-01  -2.0e-01  1e-3\r\n"
      "1  1.000000e-09  2.5e-01  abc  2e-3\r\n"
      "2  2.0e-09\r\n"
      "3  3.000000e-09  +3.5e-01  4.0e-01\r\n"
      "4\t4.0e-9\t.5\t1.\t-inf\r\n"
      "End of Xyce(TM) Simulation\r\n"
      "5  5e-9  9  9  9\r\n";
  const auto path = dir.write("t.prn", text);
  auto data = parse_prn(path);
  ASSERT_TRUE(data.has_value()) << data.error().message();
  EXPECT_EQ(data->names, (std::vector<std::string>{"V(OUT_P)", "V(OUT_N)", "I(VDD)"}));

  // awk reads the same rows: stop at "End" or a blank line, skip rows under three fields; a
  // field that is not a number (or missing) is 0. awk's own number reading is laxer than the
  // table's, so the fixture only holds forms both read alike, besides the malformed field.
  const std::string awk = run_capture(
      "mawk 'NR==1{next} /^End/||/^[ \\t\\r]*$/{exit} NF<3{next} "
      "{for(i=2;i<=5;i++){v=$i; sub(/\\r$/,\"\",v); if(v==\"abc\"||v==\"\")v=0; "
      "if(v==\"-inf\")v=\"-inf\"; printf \"%s \", v}; print \"\"}' '" +
      path.string() + "'");
  std::istringstream lines(awk);
  std::string line;
  std::size_t row = 0;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string f[4];
    fields >> f[0] >> f[1] >> f[2] >> f[3];
    ASSERT_LT(row, data->time.size());
    EXPECT_EQ(data->time[row], std::stod(f[0])) << line;
    EXPECT_EQ(data->columns["V(OUT_P)"][row], std::stod(f[1])) << line;
    EXPECT_EQ(data->columns["V(OUT_N)"][row], std::stod(f[2])) << line;
    EXPECT_EQ(data->columns["I(VDD)"][row], std::stod(f[3])) << line;
    ++row;
  }
  EXPECT_EQ(row, 4u);
  EXPECT_EQ(data->time.size(), 4u);
}

TEST(ParsePrn, BlankLinesRepeatedNamesAndFailures) {
  // A blank line ends the table; a repeated header name gets one list both columns add to.
  auto data = parse_prn_text("i t a A\n0 1 2 3\n1 2 4 5\n   \n2 3 6 7\n");
  ASSERT_TRUE(data.has_value());
  EXPECT_EQ(data->time, (std::vector<double>{1, 2}));
  EXPECT_EQ(data->names, (std::vector<std::string>{"A", "A"}));
  EXPECT_EQ(data->columns.at("A"), (std::vector<double>{2, 3, 4, 5}));

  // Only index and time: rows are read, but there is nothing to plot.
  data = parse_prn_text("Index TIME\n0 0 \n1 1e-9\n");
  ASSERT_TRUE(data.has_value());
  EXPECT_TRUE(data->time.empty());  // rows of two fields are under three and passed over
  EXPECT_TRUE(data->columns.empty());

  TempDir dir;
  EXPECT_EQ(parse_prn(dir.write("empty.prn", "")).error().message(),
            "Simulation error: Empty .prn file");
  EXPECT_EQ(parse_prn(dir.path() / "none.prn").error().message(),
            "Simulation error: Failed to read .prn file " + (dir.path() / "none.prn").string() +
                ": No such file or directory (os error 2)");
  EXPECT_EQ(parse_prn(dir.write("bad.prn", "a b c\n\xff\n")).error().message(),
            "Simulation error: Failed to read .prn file " + (dir.path() / "bad.prn").string() +
                ": stream did not contain valid UTF-8");
}

TEST(ParsePrn, LargeTablesAreCutIntoPiecesWithoutChangingTheResult) {
  // Big enough to be parsed on several threads, with the end marker in the middle so that the
  // pieces after it must be dropped.
  std::string text = "Index TIME A B\n";
  for (int i = 0; i < 300000; ++i) text += fmt::format("{} {} {} {}\n", i, i * 1e-9, i % 7, -i);
  text += "End\n";
  for (int i = 0; i < 300000; ++i) text += "1 2 3 4\n";
  auto data = parse_prn_text(text);
  ASSERT_TRUE(data.has_value());
  ASSERT_EQ(data->time.size(), 300000u);
  for (int i = 0; i < 300000; i += 997) {
    EXPECT_EQ(data->time[i], i * 1e-9);
    EXPECT_EQ(data->columns["A"][i], i % 7);
    EXPECT_EQ(data->columns["B"][i], -i);
  }
}

TEST(PlotDirectives, ReadsKindsTokensAndUnits) {
  struct Case {
    const char* line;
    std::optional<PlotDirective> want;
  };
  using K = PlotKind;
  const Case cases[] = {
      {"* @plot timeseries V(OUT_P) V(OUT_N) label=Output",
       PlotDirective{std::nullopt, {"V(OUT_P)", "V(OUT_N)"}, "Output", K::TimeSeries}},
      {"** @PLOT eye v(out)", std::nullopt},
      {"*@plot EYE v(out)", PlotDirective{std::nullopt, {"v(out)"}, std::nullopt, K::Eye}},
      {"  ***   @plot eye x ui=100ps", PlotDirective{1e-10, {"x"}, std::nullopt, K::Eye}},
      {"* @plot eye x ui=1e-9", PlotDirective{1e-9, {"x"}, std::nullopt, K::Eye}},
      {"* @plot eye x ui=5", PlotDirective{5.0, {"x"}, std::nullopt, K::Eye}},
      {"* @plot eye x ui=2us ui=abc", PlotDirective{std::nullopt, {"x"}, std::nullopt, K::Eye}},
      {"* @plot eye x ui=abc ui=3ms", PlotDirective{3e-3, {"x"}, std::nullopt, K::Eye}},
      {"* @plot eye x ui=7NS", PlotDirective{std::nullopt, {"x"}, std::nullopt, K::Eye}},
      {"* @plot timeseries label=\"My\"", PlotDirective{std::nullopt, {}, "My", K::TimeSeries}},
      {"* @plot timeseries label=\"My Plot\" a",
       PlotDirective{std::nullopt, {"Plot\"", "a"}, "My", K::TimeSeries}},
      {"* @plot timeseries label=", PlotDirective{std::nullopt, {}, "", K::TimeSeries}},
      {"* @plot bar x", std::nullopt},
      {"* @plot", std::nullopt},
      {"@plot eye x", std::nullopt},
      {"R1 a b 1k ; @plot eye x", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto got = parse_plot_directives_text(c.line);
    if (!c.want) {
      EXPECT_TRUE(got.empty());
      continue;
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], *c.want);
  }
  TempDir dir;
  EXPECT_EQ(parse_plot_directives(dir.path() / "no.cir").error().message(),
            "Simulation error: Failed to read netlist " + (dir.path() / "no.cir").string() +
                ": No such file or directory (os error 2)");
}

TEST(EvalSignal, ColumnsDifferencesAndTheirPrecedence) {
  PrnData data;
  data.time = {0, 1, 2};
  data.columns = {{"V(OUT_P)", {3, 4, 5}},
                  {"V(OUT_N)", {1, 1}},
                  {"A-B", {9, 9, 9}},
                  {"A", {1, 2, 3}},
                  {"B", {0, 0, 0}}};
  EXPECT_EQ(eval_signal(data, "v(out_p)"), (std::vector<double>{3, 4, 5}));
  EXPECT_EQ(eval_signal(data, "v(out_p)-v(out_n)"), (std::vector<double>{2, 3}));
  EXPECT_EQ(eval_signal(data, "a-b"), (std::vector<double>{9, 9, 9}));
  EXPECT_EQ(eval_signal(data, "v(out_p)-nope"), std::nullopt);
  EXPECT_EQ(eval_signal(data, "nope"), std::nullopt);
}

TEST(GeneratePlots, DrawsTheImagesTheDirectivesAskFor) {
  auto ramp = [](double t) { return std::vector<double>{0.2 + t * 1e7, 0.8 - t * 1e7}; };
  const std::string prn = table({"V(OUT_P)", "V(OUT_N)"}, 500, 1e-10, ramp);

  {  // One time series: its own name, two lines in the first two palette colours.
    TempDir dir;
    auto g = generate(dir, "* @plot timeseries V(OUT_P) V(OUT_N) label=Output\n", prn);
    ASSERT_TRUE(g.ok) << g.error;
    const auto image = dir.path() / "out" / "timeseries.png";
    EXPECT_EQ(g.out, "wrote " + image.string() + "\n");
    const Png png = decode(image);
    EXPECT_EQ(png.width, 1600);
    EXPECT_EQ(png.height, 800);
    EXPECT_EQ(png.corner, kBackground);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(png.count(kPalette[i]) > 0, i < 2) << kPalette[i];
  }
  {  // Two directives share one count; the eye is blended at 40 % over the background, and an
     // unresolvable signal is left out silently.
    TempDir dir;
    auto g = generate(dir,
                      "* @plot eye V(OUT_P)-V(OUT_N) ui=5ns\n"
                      "R1 a b 1k\n"
                      "* @plot timeseries NOPE V(OUT_N)\n",
                      prn);
    ASSERT_TRUE(g.ok) << g.error;
    EXPECT_EQ(g.out, "wrote " + (dir.path() / "out" / "eye_0.png").string() + "\nwrote " +
                         (dir.path() / "out" / "timeseries_1.png").string() + "\n");
    const Png eye = decode(dir.path() / "out" / "eye_0.png");
    EXPECT_EQ(eye.width, 1000);
    EXPECT_EQ(eye.height, 800);
    // Pixels of the eye colour (0, 255, 128) blended over the background (24, 24, 32): at 40 %
    // a single window gives (14, 116, 70); thin lines cover pixels partly, overlapping windows
    // add up, but the colour is never reached opaque.
    long blended = 0;
    for (const auto& [rgb, n] : eye.colours) {
      int r, g2, b;
      std::sscanf(rgb.c_str(), "%d,%d,%d", &r, &g2, &b);
      const double a = (g2 - 24) / 231.0;  // the share of the eye colour, read from green
      if (a > 0.05 && std::abs(r - 24 * (1 - a)) <= 2 && std::abs(b - (32 + 96 * a)) <= 2)
        blended += n;
    }
    EXPECT_GT(blended, 1000);
    EXPECT_EQ(eye.count("0,255,128"), 0);
    const Png ts = decode(dir.path() / "out" / "timeseries_1.png");
    for (int i = 0; i < 6; ++i) EXPECT_EQ(ts.count(kPalette[i]) > 0, i == 0) << kPalette[i];
  }
  {  // Nothing resolvable: a background-only image and no line.
    TempDir dir;
    auto g = generate(dir, "* @plot timeseries NOPE\n", prn);
    ASSERT_TRUE(g.ok) << g.error;
    EXPECT_EQ(g.out, "");
    const Png png = decode(dir.path() / "out" / "timeseries.png");
    EXPECT_EQ(png.colours.size(), 1u);
    EXPECT_EQ(png.count(kBackground), 1600L * 800);
  }
  {  // A constant signal still draws (its range gets a width of its own).
    TempDir dir;
    auto g = generate(dir, "* @plot timeseries C\n",
                      table({"C"}, 100, 1e-9, [](double) { return std::vector<double>{0.5}; }));
    ASSERT_TRUE(g.ok) << g.error;
    EXPECT_GT(decode(dir.path() / "out" / "timeseries.png").count(kPalette[0]), 1000);
  }
  {  // A time axis that is not finite draws nothing; values that are not finite only break the
     // line (and stay out of the range).
    TempDir dir;
    auto g = generate(dir, "* @plot timeseries A\n", "Index TIME A\n0 0 1\n1 1e-9 2\n2 inf 3\n");
    ASSERT_TRUE(g.ok) << g.error;
    EXPECT_EQ(g.out, "");
    EXPECT_EQ(decode(dir.path() / "out" / "timeseries.png").colours.size(), 1u);
    TempDir dir2;
    g = generate(dir2, "* @plot timeseries A\n",
                 "Index TIME A\n0 0 1\n1 1e-9 nan\n2 2e-9 inf\n3 3e-9 1e300\n4 4e-9 2\n5 5e-9 3\n");
    ASSERT_TRUE(g.ok) << g.error;
    EXPECT_EQ(g.out, "wrote " + (dir2.path() / "out" / "timeseries.png").string() + "\n");
  }
  {  // No directives: nothing at all.
    TempDir dir;
    auto g = generate(dir, "R1 a b 1k\n", prn);
    ASSERT_TRUE(g.ok);
    EXPECT_TRUE(fs::is_empty(dir.path() / "out"));
  }
}

TEST(GeneratePlots, BadUnitIntervalsFailTheirImageOnly) {
  // 1 ms of table: a femtosecond interval would need 1e12 windows.
  const std::string prn =
      table({"V"}, 1001, 1e-6, [](double t) { return std::vector<double>{std::sin(t * 1e4)}; });
  struct Case {
    const char* ui;
    std::string why;
  };
  const Case cases[] = {
      {"ui=0", "unit interval 0 s is not a positive finite number"},
      {"ui=-1ns", "unit interval -0.000000001 s is not a positive finite number"},
      {"ui=nan", "unit interval NaN s is not a positive finite number"},
      {"ui=inf", "unit interval inf s is not a positive finite number"},
      {"ui=1e-15", "999999999999 windows of 0.000000000000001 s exceed the limit of 1000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ui);
    TempDir dir;
    auto g = generate(
        dir,
        std::string("* @plot timeseries V\n* @plot eye V ") + c.ui + "\n* @plot eye V ui=100us\n",
        prn);
    EXPECT_FALSE(g.ok);
    EXPECT_EQ(g.error, "Simulation error: eye diagram " +
                           (dir.path() / "out" / "eye_1.png").string() + ": " + c.why);
    EXPECT_EQ(g.out, "wrote " + (dir.path() / "out" / "timeseries_0.png").string() + "\nwrote " +
                         (dir.path() / "out" / "eye_2.png").string() + "\n");
    EXPECT_FALSE(fs::exists(dir.path() / "out" / "eye_1.png"));
  }
}

TEST(GeneratePlots, TableErrorsComeFirstAndImagesReplaceLinks) {
  TempDir dir;
  dir.write("top.cir", "* @plot timeseries A\n");
  auto done = generate_plots(dir.path() / "missing.cir", dir.path() / "missing.prn", dir.path());
  EXPECT_EQ(done.error().message(), "Simulation error: Failed to read .prn file " +
                                        (dir.path() / "missing.prn").string() +
                                        ": No such file or directory (os error 2)");

  // A link standing at the image's name is replaced, never written through.
  const auto target = dir.write("target.txt", "precious");
  fs::create_directories(dir.path() / "out");
  fs::create_symlink(target, dir.path() / "out" / "timeseries.png");
  auto g = generate(dir, "* @plot timeseries A\n",
                    table({"A"}, 10, 1e-9, [](double t) { return std::vector<double>{t}; }));
  ASSERT_TRUE(g.ok) << g.error;
  EXPECT_EQ(trov_lib::testing::read(target), "precious");
  EXPECT_FALSE(fs::is_symlink(dir.path() / "out" / "timeseries.png"));
  EXPECT_EQ(decode(dir.path() / "out" / "timeseries.png").width, 1600);
}

TEST(GeneratePlots, NoFontIsAnErrorNotACrash) {
  TempDir dir;
  const auto config =
      dir.write("fonts.conf", "<?xml version=\"1.0\"?>\n<fontconfig></fontconfig>\n");
  // fontconfig reads its configuration once: start over with one that knows no fonts.
  cairo_debug_reset_static_data();
  FcFini();
  ::setenv("FONTCONFIG_FILE", config.c_str(), 1);
  auto g = generate(dir, "* @plot timeseries A\n",
                    table({"A"}, 10, 1e-9, [](double t) { return std::vector<double>{t}; }));
  cairo_debug_reset_static_data();
  FcFini();
  ::unsetenv("FONTCONFIG_FILE");
  EXPECT_FALSE(g.ok);
  EXPECT_EQ(g.error, "Simulation error: cannot draw " +
                         (dir.path() / "out" / "timeseries.png").string() +
                         ": no font matches \"monospace\"");
  EXPECT_EQ(g.out, "");
}

TEST(Canvas, ReducingPointsPerPixelColumnKeepsThePicture) {
  // A dense noisy signal: thousands of points per pixel column.
  std::vector<double> xs, ys;
  for (int i = 0; i < 40000; ++i) {
    xs.push_back(i * 1e-2);
    ys.push_back(std::sin(i * 1e-3) + 0.3 * std::sin(i * 0.7) + (i % 5000 == 0 ? NAN : 0));
  }
  auto font = internal::Font::monospace();
  ASSERT_TRUE(font.has_value()) << font.error();
  const internal::Axes axes{0, 400, -1.5, 1.5, 12, 10, "ns", "Time", "Voltage"};
  std::vector<std::string> pictures;
  TempDir dir;
  for (bool reduce : {true, false}) {
    auto canvas = internal::Canvas::create(1600, 800);
    ASSERT_TRUE(canvas.has_value());
    ASSERT_TRUE(canvas->frame(*font, "x", 28, axes).has_value());
    canvas->polyline(xs, ys, {80, 200, 255}, 1.0, 2, reduce);
    const auto path = dir.path() / (reduce ? "reduced.png" : "full.png");
    std::ofstream(path).close();
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_TRUE(canvas->write_png(fileno(f)).has_value());
    std::fclose(f);
    pictures.push_back(path);
  }
  const Png reduced = decode(pictures[0]);
  const Png full = decode(pictures[1]);
  // Anti-aliased edges and line joins may differ by a shade; the picture may not: the colour
  // histograms of the two images agree to within 2 % of the pixels.
  long differing = 0, total = 0;
  for (const auto& [rgb, n] : full.colours) {
    differing += std::abs(n - reduced.count(rgb));
    total += n;
  }
  EXPECT_LT(differing, total / 50) << differing;
  EXPECT_EQ(full.count(kPalette[0]) > 0, reduced.count(kPalette[0]) > 0);
}

// The texts of the frame stay apart and inside the image whatever the ranges: the widest y tick
// label ("-10.00 V") beside the y description, and the last x tick label at the right edge.
TEST(Canvas, AxisTextsNeitherOverlapNorLeaveTheImage) {
  auto font = internal::Font::monospace();
  ASSERT_TRUE(font.has_value()) << font.error();
  struct Case {
    int width, height;
    internal::Axes axes;
  };
  const Case cases[] = {
      {1600, 800, {0, 35, -10, 10, 12, 10, "ns", "Time", "Voltage"}},
      {1600, 800, {0, 2, -1000, 1000, 12, 10, "us", "Time", "Voltage"}},
      {1000, 800, {0, 20, -10, 10, 8, 10, "ns", "Time (modulo 2 UI)", "V(diff)"}},
      {1000, 800, {0, 999.5, 0, 0.25, 8, 10, "ps", "Time (modulo 2 UI)", "V(diff)"}},
  };
  auto overlap = [](const internal::TextBox& a, const internal::TextBox& b) {
    return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
  };
  for (const Case& c : cases) {
    const std::string name = c.axes.x_unit + " " + std::to_string(c.axes.y1);
    auto canvas = internal::Canvas::create(c.width, c.height);
    ASSERT_TRUE(canvas.has_value());
    ASSERT_TRUE(canvas->frame(*font, "caption", 28, c.axes).has_value());
    const auto& texts = canvas->texts();
    ASSERT_GE(texts.size(), 4u) << name;
    for (const auto& text : texts) {
      EXPECT_GE(text.left, 0) << name << ": " << text.text;
      EXPECT_LE(text.right, c.width) << name << ": " << text.text;
      EXPECT_GE(text.top, 0) << name << ": " << text.text;
      EXPECT_LE(text.bottom, c.height) << name << ": " << text.text;
    }
    // Any two texts apart, the y description above all against the y tick labels.
    for (std::size_t i = 0; i < texts.size(); ++i) {
      for (std::size_t j = i + 1; j < texts.size(); ++j) {
        EXPECT_FALSE(overlap(texts[i], texts[j]))
            << name << ": '" << texts[i].text << "' and '" << texts[j].text << "'";
      }
    }
  }
}

}  // namespace
}  // namespace trov_lib::sim::plot
