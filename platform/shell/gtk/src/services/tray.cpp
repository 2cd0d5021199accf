// The tray: decoding its image, and the choice between a StatusNotifierItem (preferred where a
// host shows items) and the XEmbed status icon.
#include "halvo/platform/shell/services/tray.hpp"

#include "halvo/rt/log.hpp"
#include "tray_parts.hpp"

namespace halvo::platform::shell {

namespace tray_parts {

// Wraps the packed image as a pixbuf whose row stride is width * 4 with no padding; a 2×2 image's
// 16 bytes become two 8-byte rows. g_bytes_new copies the pixels, so the pixbuf does not depend on
// img staying alive.
GdkPixbuf* pixbuf_of(const TrayImage& img) {
  GBytes* bytes = g_bytes_new(img.rgba.data(), img.rgba.size());
  GdkPixbuf* pb = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(img.width),
                                            static_cast<int>(img.height), static_cast<int>(img.width * 4));
  // The pixbuf keeps its own reference to the bytes, so ours is dropped here; the caller owns the
  // returned pixbuf and must unref it.
  g_bytes_unref(bytes);
  return pb;
}

}  // namespace tray_parts

using namespace tray_parts;

// The loader is created for PNG only, so any other data fails in write or close and comes back as
// an Error carrying GLib's message.
Result<TrayImage> decode_png(std::span<const std::uint8_t> png) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  GError* err = nullptr;
  bool ok = gdk_pixbuf_loader_write(loader, png.data(), png.size(), &err) && gdk_pixbuf_loader_close(loader, &err);
  if (!ok) {
    std::string m = err ? err->message : "unknown error";
    if (err) g_error_free(err);
    gdk_pixbuf_loader_close(loader, nullptr);
    g_object_unref(loader);
    return Error{"the image is not a readable PNG file: " + m};
  }
  GdkPixbuf* pb = gdk_pixbuf_loader_get_pixbuf(loader);
  // get_pixbuf returns a pixbuf the loader still owns, hence the extra reference; add_alpha
  // returns a new pixbuf with opaque alpha. Either way rgba holds exactly one reference, released
  // after the copy.
  GdkPixbuf* rgba = gdk_pixbuf_get_has_alpha(pb) ? GDK_PIXBUF(g_object_ref(pb)) : gdk_pixbuf_add_alpha(pb, FALSE, 0, 0, 0);
  TrayImage img;
  img.width = static_cast<std::uint32_t>(gdk_pixbuf_get_width(rgba));
  img.height = static_cast<std::uint32_t>(gdk_pixbuf_get_height(rgba));
  int stride = gdk_pixbuf_get_rowstride(rgba);
  const guchar* px = gdk_pixbuf_read_pixels(rgba);
  img.rgba.reserve(img.width * img.height * 4);
  // Each row copies only width * 4 bytes and skips the rowstride padding, so img.rgba comes out
  // packed; a 3-pixel-wide row gives 12 bytes even if the stride is 16. This packed form is what
  // build_tray checks.
  for (std::uint32_t y = 0; y < img.height; ++y)
    img.rgba.insert(img.rgba.end(), px + y * stride, px + y * stride + img.width * 4);
  g_object_unref(rgba);
  g_object_unref(loader);
  return img;
}

Result<std::unique_ptr<Tray>> build_tray(TrayOptions options) {
  // The buffer must hold exactly width * height * 4 bytes; a 16×16 image needs 1024. A zero width
  // is rejected outright.
  if (options.image.rgba.size() != static_cast<std::size_t>(options.image.width) * options.image.height * 4 || options.image.width == 0)
    return Error{"the tray image is empty or its size does not match its pixels"};
  GError* err = nullptr;
  GDBusConnection* conn = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  WatcherState ws;
  // Without a session bus, ws keeps its all-false defaults, so only the XEmbed path can be chosen
  // below.
  if (conn) {
    ws = watcher_state(conn);
  } else {
    rt::log_debug(SHELL_TRAY_LOG_TARGET, "no session bus for a StatusNotifierItem: {}", err->message);
    g_error_free(err);
  }
  bool xembed = xembed_tray_present();
  // A host that shows StatusNotifier items is preferred; then a system tray; then a watcher
  // without a host yet (a panel that is still starting).
  if (ws.watcher && (ws.host || !xembed)) {
    // Watcher with a host gives StatusNotifierItem; a watcher with no host and no XEmbed tray also
    // gives it. A watcher with no host while an XEmbed tray runs falls through to XEmbed. conn is
    // handed over here and owned by the new tray.
    return start_sni_tray(std::move(options), conn);
  }
  // Not passed on to a StatusNotifierItem, so the reference taken by g_bus_get_sync is dropped
  // here.
  if (conn) g_object_unref(conn);
  if (xembed) return make_xembed_tray(std::move(options));
  return Error{"neither a StatusNotifier host nor a system tray is running"};
}

}  // namespace halvo::platform::shell
