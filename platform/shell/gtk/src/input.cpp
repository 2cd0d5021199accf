// Input: the last real press (window drags start from it), resize edges of undecorated
// windows, the popup drag, and the size changes pages hear of.
#include <optional>

#include "app_core.hpp"

namespace halvo::platform::shell::gtk {

namespace {

constexpr int RESIZE_BORDER = 6;

// Converts root coordinates to window coordinates, then checks corners before sides so a press
// near two edges picks the corner. For example, with width 800 and x_root minus the origin at 796,
// `right` holds because 796 ≥ 794. No edge is returned for windows that are not resizable,
// decorated, popup or maximized, or that have no GdkWindow yet.
std::optional<GdkWindowEdge> edge_at(WindowCore& w, double x_root, double y_root) {
  if (!w.options.resizable || w.options.decorated || w.options.kind == WindowKind::popup ||
      gtk_window_is_maximized(w.window))
    return std::nullopt;
  int wx = 0, wy = 0, width = 0, height = 0;
  GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(w.window));
  if (!g) return std::nullopt;
  gdk_window_get_origin(g, &wx, &wy);
  gtk_window_get_size(w.window, &width, &height);
  double x = x_root - wx, y = y_root - wy;
  bool left = x < RESIZE_BORDER, right = x >= width - RESIZE_BORDER;
  bool top = y < RESIZE_BORDER, bottom = y >= height - RESIZE_BORDER;
  if (top && left) return GDK_WINDOW_EDGE_NORTH_WEST;
  if (top && right) return GDK_WINDOW_EDGE_NORTH_EAST;
  if (bottom && left) return GDK_WINDOW_EDGE_SOUTH_WEST;
  if (bottom && right) return GDK_WINDOW_EDGE_SOUTH_EAST;
  if (top) return GDK_WINDOW_EDGE_NORTH;
  if (bottom) return GDK_WINDOW_EDGE_SOUTH;
  if (left) return GDK_WINDOW_EDGE_WEST;
  if (right) return GDK_WINDOW_EDGE_EAST;
  return std::nullopt;
}

}  // namespace

// Stores each plain press in `w->press`. Double and triple presses arrive with another event type
// and are passed on untouched. A primary press on an edge hands the resize to the window manager
// and is consumed, so the page never sees it.
gboolean on_button_press(GtkWidget*, GdkEventButton* ev, gpointer data) {
  auto w = window_of(data);
  if (!w || w->destroyed) return FALSE;
  if (ev->type != GDK_BUTTON_PRESS) return FALSE;
  w->press = Press{true, ev->button, ev->x_root, ev->y_root, ev->time};
  if (ev->button == 1) {
    if (auto edge = edge_at(*w, ev->x_root, ev->y_root)) {
      // A press turned into a resize is not a real press, so it cannot start a window drag.
      w->press.down = false;
      gtk_window_begin_resize_drag(w->window, *edge, static_cast<gint>(ev->button), static_cast<gint>(ev->x_root),
                                   static_cast<gint>(ev->y_root), ev->time);
      return TRUE;
    }
  }
  return FALSE;
}

gboolean on_button_release(GtkWidget*, GdkEventButton* ev, gpointer data) {
  auto w = window_of(data);
  if (!w || w->destroyed) return FALSE;
  // Only the release of the button that was pressed clears `down`.
  if (ev->button == w->press.button) w->press.down = false;
  // A drag holds a seat grab until the release, which is then consumed.
  if (w->dragging) {
    w->dragging = false;
    gdk_seat_ungrab(gdk_display_get_default_seat(gtk_widget_get_display(GTK_WIDGET(w->window))));
    return TRUE;
  }
  return FALSE;
}

gboolean on_motion(GtkWidget*, GdkEventMotion* ev, gpointer data) {
  auto w = window_of(data);
  if (!w || w->destroyed || !w->dragging) return FALSE;
  // The window follows the pointer, keeping the offset between the pointer and the window's corner
  // that was recorded when the drag began.
  gtk_window_move(w->window, static_cast<int>(ev->x_root - w->drag_dx), static_cast<int>(ev->y_root - w->drag_dy));
  return TRUE;
}

gboolean on_configure(GtkWidget*, GdkEventConfigure* ev, gpointer data) {
  auto w = window_of(data);
  if (!w || w->destroyed) return FALSE;
  // Configure events also arrive for moves, so pages hear only of real size changes.
  if (ev->width != w->last_width || ev->height != w->last_height) {
    w->last_width = ev->width;
    w->last_height = ev->height;
    emit_resized(*w, ev->width, ev->height);
  }
  return FALSE;
}

void on_map(GtkWidget*, gpointer data) {
  auto w = window_of(data);
  if (!w || w->destroyed || !w->ignore_cursor) return;
  // The input shape does not survive every unmap on every server: apply it again.
  if (GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(w->window))) {
    cairo_region_t* empty = cairo_region_create();
    gdk_window_input_shape_combine_region(g, empty, 0, 0);
    cairo_region_destroy(empty);
  }
}

}  // namespace halvo::platform::shell::gtk
