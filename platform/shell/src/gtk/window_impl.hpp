#pragma once
// The GTK side of one window: its GtkWindow and web view, touched on the main thread only.
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "halvo/platform/shell/events.hpp"
#include "halvo/platform/shell/window.hpp"

namespace halvo::platform::shell::gtk {

struct AppCore;

struct Press {
  bool down = false;
  guint button = 0;
  double x_root = 0, y_root = 0;  // logical
  guint32 time = 0;
};

struct WindowCore {
  AppCore* app = nullptr;
  WindowOptions options;
  bool app_pages = false;  // the window shows the app's own pages and may not leave them
  std::string last_app_url;
  std::string committed_url;  // the document the page's calls come from
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  bool destroyed = false;
  bool ignore_cursor = false;
  Press press;
  // Manual drag of popup windows.
  bool dragging = false;
  double drag_dx = 0, drag_dy = 0;
  // Bridge state of the current page.
  std::uint64_t generation = 0;
  std::map<std::string, int> listening;  // event -> listeners registered by the page
  std::unique_ptr<EventCoalescer> events = std::make_unique<EventCoalescer>();
  int last_width = 0, last_height = 0;
};

}  // namespace halvo::platform::shell::gtk
