// File: trov-lib/sim/internal/chart.cpp
#include "trov-lib/sim/internal/chart.hpp"

#include <cairo-ft.h>
#include <cairo.h>
#include <fmt/format.h>
#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <span>

#include "platform/base/error.hpp"
#include "platform/fs/beneath.hpp"

namespace trov_lib::sim::internal {
namespace {

// Whether cairo or fontconfig has been called in this process (both are bound on their first
// call, and loading cairo maps fontconfig with it).
std::atomic<bool> drawing_libraries_used{false};

constexpr Rgb kBackground{24, 24, 32};
constexpr Rgb kBoldGrid{60, 60, 72};
constexpr Rgb kLightGrid{40, 40, 50};
constexpr Rgb kAxis{60, 60, 72};
constexpr Rgb kText{200, 200, 210};
constexpr double kMargin = 20;
constexpr double kXLabelArea = 45;
constexpr double kYLabelArea = 70;
constexpr double kTickLabelSize = 14;
constexpr double kDescriptionSize = 16;
constexpr double kLegendTextSize = 16;
constexpr double kLegendMarkerArea = 30;
constexpr double kLegendMargin = 10;

void set_colour(cairo_t* cr, Rgb c, double alpha = 1.0) {
  cairo_set_source_rgba(cr, c.r / 255.0, c.g / 255.0, c.b / 255.0, alpha);
}

std::string cairo_error(cairo_status_t status) { return cairo_status_to_string(status); }

/// The ink extents of `text` at `size` in the current font.
cairo_text_extents_t ink_of(cairo_t* cr, const std::string& text, double size) {
  cairo_set_font_size(cr, size);
  cairo_text_extents_t ext;
  cairo_text_extents(cr, text.c_str(), &ext);
  return ext;
}

// Draws `text` with its anchor point at (x, y): `ax`/`ay` of 0, 0.5 or 1 put the anchor on the
// left/centre/right and top/middle/bottom of the text's ink box. Answers that box (in the current
// user space).
TextBox text_at(cairo_t* cr, std::string_view text, double size, double x, double y, double ax,
                double ay) {
  const std::string owned(text);
  const cairo_text_extents_t ext = ink_of(cr, owned, size);
  cairo_move_to(cr, x - ext.x_bearing - ext.width * ax, y - ext.y_bearing - ext.height * ay);
  cairo_show_text(cr, owned.c_str());
  const double left = x - ext.width * ax;
  const double top = y - ext.height * ay;
  return TextBox{owned, left, top, left + ext.width, top + ext.height};
}

// Tick values are computed by multiplication, so a tick at zero may come out as -0 or 1e-17:
// show it as zero.
double clean(double value, double step) { return std::abs(value) < step * 1e-9 ? 0.0 : value; }

}  // namespace

void Font::Release::operator()(cairo_font_face_t* face) const { cairo_font_face_destroy(face); }

void release_drawing_libraries() {
  if (!drawing_libraries_used.exchange(false)) return;
  // cairo's caches hold fontconfig patterns, so they go first.
  cairo_debug_reset_static_data();
  FcFini();
}

std::expected<Font, std::string> Font::monospace() {
  drawing_libraries_used = true;
  FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>("monospace"));
  if (pattern == nullptr) return std::unexpected(std::string("fontconfig cannot parse a pattern"));
  FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
  FcDefaultSubstitute(pattern);
  FcResult result = FcResultNoMatch;
  FcPattern* match = FcFontMatch(nullptr, pattern, &result);
  FcPatternDestroy(pattern);
  if (match == nullptr) return std::unexpected(std::string("no font matches \"monospace\""));
  cairo_font_face_t* face = cairo_ft_font_face_create_for_pattern(match);
  FcPatternDestroy(match);
  Font font;
  font.face_ = std::shared_ptr<cairo_font_face_t>(face, Release{});
  if (auto status = cairo_font_face_status(face); status != CAIRO_STATUS_SUCCESS)
    return std::unexpected("font \"monospace\": " + cairo_error(status));
  // Loading the face happens lazily; make it happen now, so an unreadable font file fails here.
  cairo_matrix_t identity, scale;
  cairo_matrix_init_identity(&identity);
  cairo_matrix_init_scale(&scale, 14, 14);
  cairo_font_options_t* options = cairo_font_options_create();
  cairo_scaled_font_t* scaled = cairo_scaled_font_create(face, &scale, &identity, options);
  cairo_font_options_destroy(options);
  cairo_text_extents_t ext;
  cairo_scaled_font_text_extents(scaled, "0", &ext);
  const cairo_status_t status = cairo_scaled_font_status(scaled);
  cairo_scaled_font_destroy(scaled);
  if (status != CAIRO_STATUS_SUCCESS)
    return std::unexpected("font \"monospace\": " + cairo_error(status));
  return font;
}

std::expected<Canvas, std::string> Canvas::create(int width, int height) {
  drawing_libraries_used = true;
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
  if (auto status = cairo_surface_status(surface); status != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    return std::unexpected(cairo_error(status));
  }
  cairo_t* cr = cairo_create(surface);
  Canvas canvas(surface, cr, width, height);
  set_colour(cr, kBackground);
  cairo_paint(cr);
  if (auto ok = canvas.status(); !ok) return std::unexpected(ok.error());
  return canvas;
}

Canvas::Canvas(Canvas&& other) noexcept
    : surface_(std::exchange(other.surface_, nullptr)),
      cr_(std::exchange(other.cr_, nullptr)),
      width_(other.width_),
      height_(other.height_),
      left_(other.left_),
      right_(other.right_),
      top_(other.top_),
      bottom_(other.bottom_),
      x0_(other.x0_),
      y0_(other.y0_),
      sx_(other.sx_),
      sy_(other.sy_),
      texts_(std::move(other.texts_)) {}

Canvas::~Canvas() {
  if (cr_ != nullptr) cairo_destroy(cr_);
  if (surface_ != nullptr) cairo_surface_destroy(surface_);
}

std::expected<void, std::string> Canvas::status() const {
  if (auto s = cairo_status(cr_); s != CAIRO_STATUS_SUCCESS) return std::unexpected(cairo_error(s));
  if (auto s = cairo_surface_status(surface_); s != CAIRO_STATUS_SUCCESS)
    return std::unexpected(cairo_error(s));
  return {};
}

std::vector<double> tick_values(double lo, double hi, int count) {
  const double span = hi - lo;
  if (!(span > 0) || !std::isfinite(span) || count < 1) return {lo};
  const double raw = span / count;
  const double magnitude = std::pow(10.0, std::floor(std::log10(raw)));
  double step = magnitude;
  for (double m : {1.0, 2.0, 5.0, 10.0}) {
    step = m * magnitude;
    if (span / step <= count) break;
  }
  std::vector<double> ticks;
  const double first = std::ceil(lo / step - 1e-9);
  for (double k = first; k * step <= hi + step * 1e-9; k += 1)
    ticks.push_back(clean(k * step, step));
  return ticks;
}

std::expected<void, std::string> Canvas::frame(const Font& font, std::string_view caption,
                                               double caption_size, const Axes& axes) {
  cairo_t* cr = cr_;
  cairo_set_font_face(cr, font.face());

  // The caption on top, centred; the plot area takes what the margins, the caption and the label
  // areas leave.
  const double caption_height = caption_size + 10;
  set_colour(cr, kText);
  texts_.clear();
  texts_.push_back(
      text_at(cr, caption, caption_size, width_ / 2.0, kMargin + caption_height / 2.0, 0.5, 0.5));

  const auto ys = tick_values(axes.y0, axes.y1, axes.y_labels);
  std::vector<std::string> y_labels;
  double widest_y_label = 0;
  for (double y : ys) {
    y_labels.push_back(fmt::format("{:.2f} V", y));
    widest_y_label = std::max(widest_y_label, ink_of(cr, y_labels.back(), kTickLabelSize).width);
  }
  // The y description stands upright against the left margin; the tick labels end 6 pixels left
  // of the plot. The label area widens where the widest label ("-10.00 V") would otherwise run
  // into the description.
  const double description_width =
      axes.y_description.empty() ? 0 : ink_of(cr, axes.y_description, kDescriptionSize).height;
  left_ = std::max(kMargin + kYLabelArea,
                   std::ceil(kMargin + description_width + 4 + widest_y_label + 6));
  right_ = width_ - kMargin;
  top_ = kMargin + caption_height;
  bottom_ = height_ - kMargin - kXLabelArea;
  x0_ = axes.x0;
  y0_ = axes.y0;
  sx_ = (right_ - left_) / (axes.x1 - axes.x0);
  sy_ = (bottom_ - top_) / (axes.y1 - axes.y0);

  const auto xs = tick_values(axes.x0, axes.x1, axes.x_labels);
  const double x_step = xs.size() > 1 ? xs[1] - xs[0] : 0;
  const double y_step = ys.size() > 1 ? ys[1] - ys[0] : 0;

  // Light grid lines at a fifth of the labelled step, bold ones at the labelled ticks. Lines sit
  // on pixel centres so that a 1-pixel line covers exactly one pixel column or row.
  cairo_set_line_width(cr, 1);
  auto vline = [&](double x) {
    const double p = std::floor(px(x)) + 0.5;
    cairo_move_to(cr, p, top_);
    cairo_line_to(cr, p, bottom_);
  };
  auto hline = [&](double y) {
    const double p = std::floor(py(y)) + 0.5;
    cairo_move_to(cr, left_, p);
    cairo_line_to(cr, right_, p);
  };
  if (x_step > 0) {
    const double light = x_step / 5;
    for (double k = std::ceil(axes.x0 / light - 1e-9); k * light <= axes.x1; k += 1)
      vline(k * light);
  }
  if (y_step > 0) {
    const double light = y_step / 5;
    for (double k = std::ceil(axes.y0 / light - 1e-9); k * light <= axes.y1; k += 1)
      hline(k * light);
  }
  set_colour(cr, kLightGrid);
  cairo_stroke(cr);
  for (double x : xs) vline(x);
  for (double y : ys) hline(y);
  set_colour(cr, kBoldGrid);
  cairo_stroke(cr);

  // Axis lines on the left and bottom edges of the plot area.
  cairo_move_to(cr, left_ + 0.5, top_);
  cairo_line_to(cr, left_ + 0.5, bottom_ + 0.5);
  cairo_line_to(cr, right_, bottom_ + 0.5);
  set_colour(cr, kAxis);
  cairo_stroke(cr);

  set_colour(cr, kText);
  for (double x : xs) {
    const std::string label = fmt::format("{:.1f} {}", x, axes.x_unit);
    // Centred under its tick, but never past the image's edges: the last tick sits on the plot's
    // right edge, only the margin away from the image's.
    const double half = ink_of(cr, label, kTickLabelSize).width / 2;
    const double centre = std::clamp(px(x), half + 2, std::max(half + 2, width_ - half - 2));
    texts_.push_back(text_at(cr, label, kTickLabelSize, centre, bottom_ + 6, 0.5, 0));
  }
  for (std::size_t i = 0; i < ys.size(); ++i)
    texts_.push_back(text_at(cr, y_labels[i], kTickLabelSize, left_ - 6, py(ys[i]), 1, 0.5));
  texts_.push_back(text_at(cr, axes.x_description, kDescriptionSize, (left_ + right_) / 2,
                           height_ - kMargin, 0.5, 1));
  cairo_save(cr);
  cairo_translate(cr, kMargin, (top_ + bottom_) / 2);
  cairo_rotate(cr, -M_PI / 2);
  const TextBox upright = text_at(cr, axes.y_description, kDescriptionSize, 0, 0, 0.5, 0);
  cairo_restore(cr);
  // Turned a quarter to the left: the text's top edge is the box's left edge.
  texts_.push_back(TextBox{upright.text, kMargin + upright.top,
                           (top_ + bottom_) / 2 - upright.right, kMargin + upright.bottom,
                           (top_ + bottom_) / 2 - upright.left});
  return status();
}

void Canvas::polyline(std::span<const double> xs, std::span<const double> ys, Rgb colour,
                      double alpha, double width, bool reduce) {
  cairo_t* cr = cr_;
  cairo_save(cr);
  cairo_rectangle(cr, left_, top_, right_ - left_, bottom_ - top_);
  cairo_clip(cr);
  cairo_set_line_width(cr, width);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_BEVEL);
  set_colour(cr, colour, alpha);

  const std::size_t n = std::min(xs.size(), ys.size());
  bool open = false;  // whether a sub-path is under way
  // The points of the current pixel column, reduced: first, lowest, highest, last.
  struct Column {
    double column;
    double fx, fy, lox, loy, hix, hiy, lx, ly;
    std::size_t lo_at, hi_at, count;
  } col{};
  bool have_col = false;
  auto flush = [&] {
    if (!have_col) return;
    cairo_line_to(cr, col.fx, col.fy);
    if (col.count > 2) {
      // The extremes in the order they came, so the path runs as the data did.
      if (col.lo_at <= col.hi_at) {
        cairo_line_to(cr, col.lox, col.loy);
        cairo_line_to(cr, col.hix, col.hiy);
      } else {
        cairo_line_to(cr, col.hix, col.hiy);
        cairo_line_to(cr, col.lox, col.loy);
      }
    }
    if (col.count > 1) cairo_line_to(cr, col.lx, col.ly);
    have_col = false;
  };
  // cairo keeps coordinates in 24.8 fixed point: points far outside the image are pulled in to a
  // distance where they cannot overflow it (they are clipped away all the same).
  auto limit = [](double v) { return std::clamp(v, -1e6, 1e6); };
  for (std::size_t i = 0; i < n; ++i) {
    const double x = limit(px(xs[i]));
    const double y = limit(py(ys[i]));
    if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(xs[i]) || !std::isfinite(ys[i])) {
      flush();
      open = false;
      continue;
    }
    if (!open) {
      cairo_move_to(cr, x, y);
      open = true;
      if (!reduce) continue;
      col = Column{std::floor(x), x, y, x, y, x, y, x, y, i, i, 1};
      have_col = false;  // the first point is already placed by the move
      continue;
    }
    if (!reduce) {
      cairo_line_to(cr, x, y);
      continue;
    }
    const double c = std::floor(x);
    if (have_col && c == col.column) {
      // Device y grows downwards: the lowest value is the largest y.
      if (y > col.loy) col.lox = x, col.loy = y, col.lo_at = i;
      if (y < col.hiy) col.hix = x, col.hiy = y, col.hi_at = i;
      col.lx = x, col.ly = y, ++col.count;
      continue;
    }
    flush();
    col = Column{c, x, y, x, y, x, y, x, y, i, i, 1};
    have_col = true;
  }
  flush();
  cairo_stroke(cr);
  cairo_restore(cr);
}

std::expected<void, std::string> Canvas::legend(const Font& font,
                                                std::span<const LegendEntry> entries) {
  if (entries.empty()) return status();
  cairo_t* cr = cr_;
  cairo_set_font_face(cr, font.face());
  cairo_set_font_size(cr, kLegendTextSize);
  double text_width = 0;
  for (const auto& e : entries) {
    cairo_text_extents_t ext;
    cairo_text_extents(cr, e.name.c_str(), &ext);
    text_width = std::max(text_width, ext.x_advance);
  }
  const double row = kLegendTextSize + 6;
  const double box_w = kLegendMargin * 2 + kLegendMarkerArea + text_width;
  const double box_h = kLegendMargin * 2 + row * static_cast<double>(entries.size());
  const double x = std::floor(right_ - box_w - kLegendMargin) + 0.5;
  const double y = std::floor(top_ + kLegendMargin) + 0.5;
  cairo_rectangle(cr, x, y, std::floor(box_w), std::floor(box_h));
  set_colour(cr, kBackground, 0.9);
  cairo_fill_preserve(cr);
  cairo_set_line_width(cr, 1);
  set_colour(cr, kAxis);
  cairo_stroke(cr);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const double mid = std::floor(y + kLegendMargin + row * (static_cast<double>(i) + 0.5));
    cairo_move_to(cr, x + kLegendMargin, mid);
    cairo_line_to(cr, x + kLegendMargin + 15, mid);
    cairo_set_line_width(cr, 2);
    set_colour(cr, entries[i].colour);
    cairo_stroke(cr);
    set_colour(cr, kText);
    text_at(cr, entries[i].name, kLegendTextSize, x + kLegendMargin + kLegendMarkerArea, mid, 0,
            0.5);
  }
  return status();
}

std::expected<void, std::string> Canvas::write_png(int fd) {
  cairo_surface_flush(surface_);
  struct Sink {
    int fd;
    std::error_code error;
  } sink{fd, {}};
  auto write = [](void* closure, const unsigned char* data, unsigned int length) {
    auto* s = static_cast<Sink*>(closure);
    auto ok = platform::fs::write_all(
        s->fd, std::as_bytes(std::span(data, static_cast<std::size_t>(length))));
    if (!ok) {
      s->error = ok.error();
      return CAIRO_STATUS_WRITE_ERROR;
    }
    return CAIRO_STATUS_SUCCESS;
  };
  const cairo_status_t status = cairo_surface_write_to_png_stream(surface_, write, &sink);
  if (sink.error) return std::unexpected(platform::system_error_text(sink.error));
  if (status != CAIRO_STATUS_SUCCESS) return std::unexpected(cairo_error(status));
  return {};
}

}  // namespace trov_lib::sim::internal
