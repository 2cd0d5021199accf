// The Window interface of a GTK window: every call hops to the main thread.
#include <cmath>
#include <variant>

#include "app_core.hpp"
#include "halvo/rt/saturate.hpp"

namespace halvo::platform::shell::gtk {

// Returns the window widget's integer scale factor, raised to at least 1. Callers can then
// multiply logical GDK coordinates into physical ones, and divide physical ones back, without ever
// dividing by zero.
int scale_of(WindowCore& w) { return std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(w.window))); }

// Builds a Monitor in physical pixels by multiplying GDK's logical geometry by the monitor's own
// scale. For example, a 1920x1080 monitor at (1920,0) with scale 2 gives position (3840,0), size
// 3840x2160 and factor 2.0. A negative width or height product is clamped to 0 before the unsigned
// cast, and a null model name becomes an empty string.
Monitor to_monitor(GdkMonitor* m) {
  GdkRectangle r;
  gdk_monitor_get_geometry(m, &r);
  int s = std::max(1, gdk_monitor_get_scale_factor(m));
  const char* model = gdk_monitor_get_model(m);
  return Monitor{model ? model : "", {r.x * s, r.y * s},
                 {static_cast<std::uint32_t>(std::max(0, r.width * s)), static_cast<std::uint32_t>(std::max(0, r.height * s))},
                 static_cast<double>(s)};
}

// Falls back to monitor 0 when the display has no primary monitor set. It returns null only when
// the display reports no monitors at all.
GdkMonitor* primary_of(GdkDisplay* d) {
  GdkMonitor* m = gdk_display_get_primary_monitor(d);
  if (!m && gdk_display_get_n_monitors(d) > 0) m = gdk_display_get_monitor(d, 0);
  return m;
}

namespace {

// Each query goes through run and each action through change. Both execute on the main thread
// against the shared WindowCore, so callers on any thread never call GTK themselves.
class GtkWindowHandle final : public Window {
 public:
  // The label is copied once here, so label() answers without a main-thread hop and still works
  // after the window is destroyed.
  explicit GtkWindowHandle(std::shared_ptr<WindowCore> core) : core_(std::move(core)), label_(core_->options.label) {}
  const std::string& label() const override { return label_; }

  Result<bool> is_visible() override {
    return run<bool>([](WindowCore& w) -> Result<bool> { return gtk_widget_get_visible(GTK_WIDGET(w.window)) != 0; });
  }
  Result<bool> is_maximized() override {
    return run<bool>([](WindowCore& w) -> Result<bool> { return gtk_window_is_maximized(w.window) != 0; });
  }
  // A window that is not realized has no GdkWindow, so it counts as not minimized.
  Result<bool> is_minimized() override {
    return run<bool>([](WindowCore& w) -> Result<bool> {
      GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(w.window));
      return g && (gdk_window_get_state(g) & GDK_WINDOW_STATE_ICONIFIED) != 0;
    });
  }
  Result<bool> is_focused() override {
    return run<bool>([](WindowCore& w) -> Result<bool> { return gtk_window_is_active(w.window) != 0; });
  }
  // Once the window is mapped, the frame extents give the top-left corner including window-manager
  // decorations. Before that, the requested position from gtk_window_get_position is used. Both
  // are logical values scaled to physical, e.g. x 100 at scale 2 gives 200.
  Result<PhysicalPosition> outer_position() override {
    return run<PhysicalPosition>([](WindowCore& w) -> Result<PhysicalPosition> {
      int s = scale_of(w);
      GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(w.window));
      if (g && gtk_widget_get_mapped(GTK_WIDGET(w.window))) {
        GdkRectangle r;
        gdk_window_get_frame_extents(g, &r);
        return PhysicalPosition{r.x * s, r.y * s};
      }
      int x = 0, y = 0;
      gtk_window_get_position(w.window, &x, &y);
      return PhysicalPosition{x * s, y * s};
    });
  }
  // gdk_window_get_origin gives the client area's root-relative origin without the frame. Once
  // mapped, this can therefore differ from outer_position by the decoration size.
  Result<PhysicalPosition> inner_position() override {
    return run<PhysicalPosition>([](WindowCore& w) -> Result<PhysicalPosition> {
      int s = scale_of(w), x = 0, y = 0;
      GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(w.window));
      if (g && gtk_widget_get_mapped(GTK_WIDGET(w.window))) gdk_window_get_origin(g, &x, &y);
      else gtk_window_get_position(w.window, &x, &y);
      return PhysicalPosition{x * s, y * s};
    });
  }
  // gtk_window_get_size gives the logical client size; a negative product is clamped to 0 before
  // the unsigned cast.
  Result<PhysicalSize> inner_size() override {
    return run<PhysicalSize>([](WindowCore& w) -> Result<PhysicalSize> {
      int s = scale_of(w), width = 0, height = 0;
      gtk_window_get_size(w.window, &width, &height);
      return PhysicalSize{static_cast<std::uint32_t>(std::max(0, width * s)), static_cast<std::uint32_t>(std::max(0, height * s))};
    });
  }
  // Uses the frame extents only once the window is mapped. Before that it falls back to the client
  // size, so outer_size then equals inner_size.
  Result<PhysicalSize> outer_size() override {
    return run<PhysicalSize>([](WindowCore& w) -> Result<PhysicalSize> {
      int s = scale_of(w), width = 0, height = 0;
      GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(w.window));
      if (g && gtk_widget_get_mapped(GTK_WIDGET(w.window))) {
        GdkRectangle r;
        gdk_window_get_frame_extents(g, &r);
        width = r.width;
        height = r.height;
      } else {
        gtk_window_get_size(w.window, &width, &height);
      }
      return PhysicalSize{static_cast<std::uint32_t>(std::max(0, width * s)), static_cast<std::uint32_t>(std::max(0, height * s))};
    });
  }
  Result<double> scale_factor() override {
    return run<double>([](WindowCore& w) -> Result<double> { return static_cast<double>(scale_of(w)); });
  }
  Result<std::string> title() override {
    return run<std::string>([](WindowCore& w) -> Result<std::string> {
      const char* t = gtk_window_get_title(w.window);
      return std::string(t ? t : "");
    });
  }
  Result<std::string> url() override {
    return run<std::string>([](WindowCore& w) -> Result<std::string> {
      const char* u = webkit_web_view_get_uri(w.view);
      return std::string(u ? u : "");
    });
  }
  // Gives an empty optional when the window is not realized or GDK maps it to no monitor.
  Result<std::optional<Monitor>> current_monitor() override {
    return run<std::optional<Monitor>>([](WindowCore& w) -> Result<std::optional<Monitor>> {
      GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(w.window));
      GdkDisplay* d = gtk_widget_get_display(GTK_WIDGET(w.window));
      GdkMonitor* m = g ? gdk_display_get_monitor_at_window(d, g) : nullptr;
      if (!m) return std::optional<Monitor>();
      return std::optional<Monitor>(to_monitor(m));
    });
  }
  Result<std::optional<Monitor>> primary_monitor() override {
    return run<std::optional<Monitor>>([](WindowCore& w) -> Result<std::optional<Monitor>> {
      GdkMonitor* m = primary_of(gtk_widget_get_display(GTK_WIDGET(w.window)));
      if (!m) return std::optional<Monitor>();
      return std::optional<Monitor>(to_monitor(m));
    });
  }
  // Each monitor is converted with its own scale, so monitors at different scales are each
  // reported in their own physical pixels.
  Result<std::vector<Monitor>> available_monitors() override {
    return run<std::vector<Monitor>>([](WindowCore& w) -> Result<std::vector<Monitor>> {
      GdkDisplay* d = gtk_widget_get_display(GTK_WIDGET(w.window));
      std::vector<Monitor> all;
      for (int i = 0; i < gdk_display_get_n_monitors(d); ++i) all.push_back(to_monitor(gdk_display_get_monitor(d, i)));
      return all;
    });
  }

  // The size is logical. It is rounded, saturated into int range and raised to at least 1, so 0.4
  // becomes 1 and 1e12 becomes the int maximum instead of overflowing.
  Status set_size(LogicalSize size) override {
    return change([size](WindowCore& w) {
      int width = std::max(1, rt::saturating_cast<int>(std::round(size.width)));
      int height = std::max(1, rt::saturating_cast<int>(std::round(size.height)));
      gtk_window_resize(w.window, width, height);
    });
  }
  // Physical coordinates are divided by the integer scale, truncating toward zero. At scale 2,
  // x=101 moves to logical 50, which reads back as 100.
  Status set_position(PhysicalPosition p) override {
    return change([p](WindowCore& w) {
      int s = scale_of(w);
      gtk_window_move(w.window, p.x / s, p.y / s);
    });
  }
  // Uses run rather than change, because the page-kind checks can fail and their message must
  // reach the caller.
  Status navigate(std::string_view url) override {
    std::string target(url);
    auto r = run<std::monostate>([target](WindowCore& w) -> Result<std::monostate> {
      // A window keeps the page kind fixed when it was built. A URL of the other kind is refused
      // before page_url or the view is touched.
      if (w.app_pages && !is_app_url(target)) return Error{"this window shows only the application's own pages"};
      if (!w.app_pages && is_app_url(target)) return Error{"the application's own pages cannot be shown in this window"};
      // page_url is recorded before the load starts, so it already names the new target while
      // loading.
      w.page_url = target;
      w.recovery.restart();  // asked for a page again: a window that had given up tries afresh
      webkit_web_view_load_uri(w.view, target.c_str());
      return std::monostate{};
    });
    if (!r.ok()) return Error{r.error()};
    return {};
  }
  Status show() override {
    return change([](WindowCore& w) { gtk_widget_show(GTK_WIDGET(w.window)); });
  }
  Status hide() override {
    return change([](WindowCore& w) { gtk_widget_hide(GTK_WIDGET(w.window)); });
  }
  Status minimize() override {
    return change([](WindowCore& w) { gtk_window_iconify(w.window); });
  }
  Status unminimize() override {
    return change([](WindowCore& w) { gtk_window_deiconify(w.window); });
  }
  Status maximize() override {
    return change([](WindowCore& w) { gtk_window_maximize(w.window); });
  }
  Status unmaximize() override {
    return change([](WindowCore& w) { gtk_window_unmaximize(w.window); });
  }
  // The maximized state is read on the main thread when the action runs, so each toggle acts on
  // the state GTK reports at that moment.
  Status toggle_maximize() override {
    return change([](WindowCore& w) {
      if (gtk_window_is_maximized(w.window)) gtk_window_unmaximize(w.window);
      else gtk_window_maximize(w.window);
    });
  }
  Status set_focus() override {
    return change([](WindowCore& w) { gtk_window_present(w.window); });
  }
  Status close() override;
  // ignore_cursor is stored even while the window has no GdkWindow; the input shape is applied
  // only when one exists. An empty input region lets every pointer event pass through, while a
  // null region restores the default full shape.
  Status set_ignore_cursor_events(bool ignore) override {
    return change([ignore](WindowCore& w) {
      w.ignore_cursor = ignore;
      GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(w.window));
      if (!g) return;
      if (ignore) {
        cairo_region_t* empty = cairo_region_create();
        gdk_window_input_shape_combine_region(g, empty, 0, 0);
        cairo_region_destroy(empty);
      } else {
        gdk_window_input_shape_combine_region(g, nullptr, 0, 0);
      }
    });
  }
  Status start_dragging() override;
  // The script is copied into a std::string, so it outlives the caller's string_view while the
  // action waits for the main thread. No callback is passed, so the script's result and any error
  // are not reported back.
  Status eval(std::string_view script) override {
    std::string text(script);
    return change([text](WindowCore& w) {
      webkit_web_view_evaluate_javascript(w.view, text.c_str(), static_cast<gssize>(text.size()), nullptr, nullptr,
                                          nullptr, nullptr, nullptr);
    });
  }

 private:
  // Copies core_ so the WindowCore stays alive for the whole main-thread call. A core without an
  // app is reported closed at once. destroyed is checked again on the main thread, because the
  // window may go between posting and running. The lambda's Result is what on_main_sync returns.
  template <class T, class F>
  Result<T> run(F f) {
    auto core = core_;
    if (!core->app) return Error{"the window is closed"};
    return on_main_sync<Result<T>>(*core->app, [core, f]() -> Result<T> {
      if (core->destroyed) return Error{"the window is closed"};
      return f(*core);
    });
  }
  // For actions that cannot fail themselves, the only errors come from run, such as the window
  // already being closed.
  template <class F>
  Status change(F f) {
    auto r = run<std::monostate>([f](WindowCore& w) -> Result<std::monostate> {
      f(w);
      return std::monostate{};
    });
    if (!r.ok()) return Error{r.error()};
    return {};
  }

  // Shared with every handle made for the same window; a handle may outlive the window, whose core
  // then reports destroyed.
  std::shared_ptr<WindowCore> core_;
  std::string label_;
};

}  // namespace

// A close request: the handler may prevent it; otherwise the window is destroyed.
void request_close(const std::shared_ptr<WindowCore>& w) {
  // The handler gets a fresh handle on the same core. Afterwards close_prevented is read from ev
  // and destroyed is checked again, since the handler may have destroyed the window itself.
  AppCore& app = *w->app;
  WindowEvent ev{WindowEvent::Kind::close_requested, w->options.label};
  if (app.window_events) app.window_events(std::make_shared<GtkWindowHandle>(w), ev);
  if (!ev.close_prevented && !w->destroyed) destroy_window(*w);
}

// Passes the shared_ptr copy rather than the WindowCore reference that change supplies, because
// request_close needs the owning pointer to build the handler's handle.
Status GtkWindowHandle::close() {
  auto core = core_;
  return change([core](WindowCore&) { request_close(core); });
}

// Only valid while a button press recorded in w.press is still down; otherwise it fails without
// moving anything.
Status GtkWindowHandle::start_dragging() {
  auto r = run<std::monostate>([](WindowCore& w) -> Result<std::monostate> {
    if (!w.press.down) return Error{"no mouse button is held on the window"};
    if (w.options.kind == WindowKind::popup) {
      // Override-redirect windows have no window manager to move them: grab the pointer and
      // follow it until the button is released.
      GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(w.window));
      GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(GTK_WIDGET(w.window)));
      if (!g || gdk_seat_grab(seat, g, GDK_SEAT_CAPABILITY_POINTER, FALSE, nullptr, nullptr, nullptr, nullptr) !=
                    GDK_GRAB_SUCCESS)
        return Error{"the pointer could not be grabbed"};
      // drag_dx and drag_dy hold the pointer's offset from the window's top-left corner, so the
      // window can keep that offset as it follows. For example, a press at root x 500 with the
      // window at x 450 gives drag_dx 50.
      int x = 0, y = 0;
      gtk_window_get_position(w.window, &x, &y);
      w.dragging = true;
      w.drag_dx = w.press.x_root - x;
      w.drag_dy = w.press.y_root - y;
    } else {
      // Managed windows are handed to the window manager with the press's button, root position
      // and timestamp.
      gtk_window_begin_move_drag(w.window, static_cast<gint>(w.press.button), static_cast<gint>(w.press.x_root),
                                 static_cast<gint>(w.press.y_root), w.press.time);
    }
    return std::monostate{};
  });
  if (!r.ok()) return Error{r.error()};
  return {};
}

// A new handle object is made per call; all handles for one window share its core.
WindowPtr handle_of(const std::shared_ptr<WindowCore>& w) { return std::make_shared<GtkWindowHandle>(w); }

}  // namespace halvo::platform::shell::gtk
