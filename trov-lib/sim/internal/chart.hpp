// File: trov-lib/sim/internal/chart.hpp
// A small chart painter over cairo: a canvas with a caption, a plot area with grid, tick labels
// and axis descriptions, polylines in data coordinates, a legend, and PNG output. Every failure
// (no font, a cairo error, a PNG not written) is a text for the caller's error, never a crash.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

typedef struct _cairo cairo_t;
typedef struct _cairo_surface cairo_surface_t;
typedef struct _cairo_font_face cairo_font_face_t;

namespace trov_lib::sim::internal {

struct Rgb {
  std::uint8_t r, g, b;
};

/// The font face that family "monospace" resolves to through fontconfig.
class Font {
 public:
  /// Resolves "monospace"; fails when fontconfig has no font for it or the font cannot be loaded.
  static std::expected<Font, std::string> monospace();
  cairo_font_face_t* face() const { return face_.get(); }

 private:
  struct Release {
    void operator()(cairo_font_face_t* face) const;
  };
  std::shared_ptr<cairo_font_face_t> face_;
};

/// Gives back what cairo and fontconfig keep for the rest of the process once a font or a canvas
/// has been made (cairo's font caches, fontconfig's configuration and font lists); calls neither
/// library otherwise, so a process that drew nothing never loads them. No font, canvas or other
/// cairo object may still be alive.
void release_drawing_libraries();

/// The ranges and texts of a chart's two axes.
struct Axes {
  double x0, x1, y0, y1;
  int x_labels, y_labels;
  /// Appended after a blank to each x tick label ("12.5 ns").
  std::string x_unit;
  std::string x_description, y_description;
};

/// One legend line.
struct LegendEntry {
  std::string name;
  Rgb colour;
};

/// Where a text was drawn: its ink box in pixels (left, top, right, bottom).
struct TextBox {
  std::string text;
  double left = 0, top = 0, right = 0, bottom = 0;
};

/// An image being drawn. Created blank (background only).
class Canvas {
 public:
  static std::expected<Canvas, std::string> create(int width, int height);
  Canvas(Canvas&&) noexcept;
  Canvas& operator=(Canvas&&) = delete;
  ~Canvas();

  /// Draws the caption, the grid, the axis lines, the tick labels and the axis descriptions, and
  /// fixes the mapping from data to pixels used by `polyline`.
  std::expected<void, std::string> frame(const Font& font, std::string_view caption,
                                         double caption_size, const Axes& axes);

  /// A line through (xs[i], ys[i]) for i below the shorter length, clipped to the plot area. A
  /// point whose coordinates are not finite breaks the line. Many points falling in one pixel
  /// column are reduced to the first, lowest, highest and last of them before stroking, which
  /// leaves the picture as it was and keeps the work proportional to the image width.
  void polyline(std::span<const double> xs, std::span<const double> ys, Rgb colour, double alpha,
                double width, bool reduce = true);

  /// The legend box in the upper right corner of the plot area.
  std::expected<void, std::string> legend(const Font& font, std::span<const LegendEntry> entries);

  /// The first drawing error cairo recorded, if any.
  std::expected<void, std::string> status() const;

  /// Encodes the image as PNG into the open file `fd`.
  std::expected<void, std::string> write_png(int fd);

  int width() const { return width_; }
  int height() const { return height_; }
  /// The texts `frame` drew, in order: the caption, the x tick labels, the y tick labels, the x
  /// description, then the y description.
  const std::vector<TextBox>& texts() const { return texts_; }

 private:
  Canvas(cairo_surface_t* surface, cairo_t* cr, int width, int height)
      : surface_(surface), cr_(cr), width_(width), height_(height) {}
  double px(double x) const { return left_ + (x - x0_) * sx_; }
  double py(double y) const { return bottom_ - (y - y0_) * sy_; }

  cairo_surface_t* surface_ = nullptr;
  cairo_t* cr_ = nullptr;
  int width_ = 0, height_ = 0;
  double left_ = 0, right_ = 0, top_ = 0, bottom_ = 0;
  double x0_ = 0, y0_ = 0, sx_ = 1, sy_ = 1;
  std::vector<TextBox> texts_;
};

/// Tick values for [lo, hi]: multiples of 1, 2 or 5 times a power of ten, at most `count` of
/// them (the whole range when it has no width).
std::vector<double> tick_values(double lo, double hi, int count);

}  // namespace trov_lib::sim::internal
