/*
 * Draws the application icon with cairo on an ARGB32 surface, in a 64-unit design space scaled to
 * the requested size, then copies the pixels out as straight-alpha RGBA bytes.
 */
#include "context/icon.hpp"

#include <cairo.h>

namespace halvo::desktop {
namespace {

// Traces a closed rounded rectangle as four corner quarter-arcs of radius r, clockwise from the
// top right; cairo fills in the straight edges by joining consecutive arcs.
void rounded_rect(cairo_t* cr, double x, double y, double w, double h, double r) {
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - r, y + r, r, -1.5707963, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, 1.5707963);
  cairo_arc(cr, x + r, y + h - r, r, 1.5707963, 3.1415926);
  cairo_arc(cr, x + r, y + r, r, 3.1415926, 4.712389);
  cairo_close_path(cr);
}

}  // namespace

platform::shell::Icon render_app_icon(std::uint32_t size) {
  const int n = static_cast<int>(size);
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, n, n);
  cairo_t* cr = cairo_create(surface);
  // With size 32 the scale is 0.5, so the square drawn from 2 to 62 covers pixels 1 to 31.
  cairo_scale(cr, n / 64.0, n / 64.0);

  // A dark rounded square with a warm gradient heart and a pulse line through it.
  rounded_rect(cr, 2, 2, 60, 60, 14);
  cairo_pattern_t* bg = cairo_pattern_create_linear(0, 0, 0, 64);
  cairo_pattern_add_color_stop_rgb(bg, 0, 0.13, 0.12, 0.20);
  cairo_pattern_add_color_stop_rgb(bg, 1, 0.07, 0.06, 0.11);
  cairo_set_source(cr, bg);
  cairo_fill(cr);
  cairo_pattern_destroy(bg);

  cairo_move_to(cr, 32, 52);
  cairo_curve_to(cr, 8, 36, 10, 14, 22, 14);
  cairo_curve_to(cr, 27, 14, 30, 17, 32, 21);
  cairo_curve_to(cr, 34, 17, 37, 14, 42, 14);
  cairo_curve_to(cr, 54, 14, 56, 36, 32, 52);
  cairo_close_path(cr);
  cairo_pattern_t* heart = cairo_pattern_create_linear(12, 14, 52, 52);
  cairo_pattern_add_color_stop_rgb(heart, 0, 1.0, 0.42, 0.36);
  cairo_pattern_add_color_stop_rgb(heart, 1, 0.89, 0.11, 0.36);
  cairo_set_source(cr, heart);
  cairo_fill(cr);
  cairo_pattern_destroy(heart);

  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_set_line_width(cr, 3.2);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  cairo_move_to(cr, 14, 32);
  cairo_line_to(cr, 24, 32);
  cairo_line_to(cr, 28, 25);
  cairo_line_to(cr, 34, 40);
  cairo_line_to(cr, 38, 30);
  cairo_line_to(cr, 50, 30);
  cairo_stroke(cr);

  cairo_destroy(cr);
  // The context is destroyed and the surface flushed before the surface's memory is read directly.
  cairo_surface_flush(surface);

  platform::shell::Icon icon{size, size, std::vector<std::uint8_t>(static_cast<std::size_t>(size) * size * 4)};
  const unsigned char* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  for (int y = 0; y < n; ++y) {
    // Cairo rows lie stride bytes apart, which may be more than n * 4, while the output rows are
    // packed at size * 4 bytes.
    const auto* row = reinterpret_cast<const std::uint32_t*>(data + y * stride);
    for (int x = 0; x < n; ++x) {
      std::uint32_t px = row[x];  // premultiplied ARGB in native order
      std::uint32_t a = px >> 24;
      // Rounds to the nearest value: a = 128 and c = 64 give (16320 + 64) / 128 = 128; a fully
      // transparent pixel becomes all zeros.
      auto unpremultiply = [a](std::uint32_t c) { return a ? static_cast<std::uint8_t>((c * 255 + a / 2) / a) : 0; };
      std::uint8_t* out = &icon.rgba[(static_cast<std::size_t>(y) * size + x) * 4];
      out[0] = unpremultiply((px >> 16) & 0xff);
      out[1] = unpremultiply((px >> 8) & 0xff);
      out[2] = unpremultiply(px & 0xff);
      out[3] = static_cast<std::uint8_t>(a);
    }
  }
  cairo_surface_destroy(surface);
  return icon;
}

}  // namespace halvo::desktop
