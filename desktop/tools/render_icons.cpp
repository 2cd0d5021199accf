// Build tool: writes the application icon as PNG files for the hicolor theme.
//   render_icons <output folder> <size>...   ->  <folder>/<size>x<size>/apps/com.halvolab.png
#include <cairo.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "context/icon.hpp"

// Each size argument is checked before its icon is rendered; atoi makes a non-number 0, which is
// rejected like anything above 1024.
int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: render_icons <output folder> <size>...\n");
    return 2;
  }
  for (int i = 2; i < argc; ++i) {
    const int size = std::atoi(argv[i]);
    if (size <= 0 || size > 1024) {
      std::fprintf(stderr, "render_icons: bad size %s\n", argv[i]);
      return 2;
    }
    auto icon = halvo::desktop::render_app_icon(static_cast<std::uint32_t>(size));
    // Cairo's ARGB32 is one native-endian 32-bit word per pixel with colour premultiplied by
    // alpha, while the icon is straight RGBA bytes.
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
    unsigned char* data = cairo_image_surface_get_data(s);
    // Rows can be longer than size * 4 bytes, so each row starts at y * stride.
    const int stride = cairo_image_surface_get_stride(s);
    for (int y = 0; y < size; ++y)
      for (int x = 0; x < size; ++x) {
        const std::uint8_t* p = &icon.rgba[(static_cast<std::size_t>(y) * size + x) * 4];
        const std::uint32_t a = p[3];
        // Premultiplies with rounding: c = 255, a = 128 gives (32640 + 127) / 255 = 128.
        auto pre = [a](std::uint32_t c) { return (c * a + 127) / 255; };
        reinterpret_cast<std::uint32_t*>(data + y * stride)[x] = (a << 24) | (pre(p[0]) << 16) | (pre(p[1]) << 8) | pre(p[2]);
      }
    // Tells cairo its pixel data was written directly, before the surface is saved.
    cairo_surface_mark_dirty(s);
    const auto dir = std::filesystem::path(argv[1]) / (std::to_string(size) + "x" + std::to_string(size)) / "apps";
    std::filesystem::create_directories(dir);
    const auto file = dir / "com.halvolab.png";
    if (cairo_surface_write_to_png(s, file.c_str()) != CAIRO_STATUS_SUCCESS) {
      std::fprintf(stderr, "render_icons: cannot write %s\n", file.c_str());
      return 1;
    }
    cairo_surface_destroy(s);
  }
  return 0;
}
