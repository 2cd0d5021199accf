/*
 * Drives the overlay popup window: creating it hidden, showing and hiding it, pointing it at the
 * local server's page, resizing, recentring and switching drag mode. Geometry lives in the state
 * file; it is read before each show and written on hide, on drag release, on resize and on reset.
 * The port and the drag flag live in the shared OverlayWindowState as atomics. The page learns of
 * drag mode through an evaluated script that fires the event the init script listens for.
 */
#include "overlay/window.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "halvo/rt/saturate.hpp"

namespace halvo::desktop::overlay {

namespace shell = platform::shell;

const std::string_view OVERLAY_INIT_SCRIPT = R"JS((() => {
  if (window.__halvoOverlayInit) return;
  window.__halvoOverlayInit = true;
  window.__HALVO_DRAG_MODE__ = false;
  window.addEventListener('halvo-dragmode', (e) => {
    window.__HALVO_DRAG_MODE__ = !!(e && e.detail && e.detail.active);
  });
  document.addEventListener('mousedown', async (e) => {
    if (!window.__HALVO_DRAG_MODE__ || e.button !== 0) return;
    e.preventDefault();
    try {
      const shell = window.__HALVO_SHELL__;
      const current = shell && shell.window && shell.window.getCurrent && shell.window.getCurrent();
      if (current && typeof current.startDragging === 'function') await current.startDragging();
    } catch (_) {}
  });
})();)JS";

const std::string_view DRAG_MODE_SCRIPT = R"JS(((active) => {
  try {
    if (!window.__HALVO__) window.__HALVO__ = {};
    window.__HALVO__.dragMode = active;
    window.dispatchEvent(new CustomEvent('halvo-dragmode', { detail: { active } }));
  } catch (_) {}
}))JS";

// Both texts are built once, on the first call, and returned by reference, so each eval reuses the
// same string.
const std::string& drag_mode_script(bool active) {
  static const std::string on = std::string(DRAG_MODE_SCRIPT) + "(true);";
  static const std::string off = std::string(DRAG_MODE_SCRIPT) + "(false);";
  return active ? on : off;
}

std::string desktop_page_url(std::uint16_t port) { return fmt::format("http://127.0.0.1:{}/desktop", port); }

void manage_overlay_window_state(shell::StateRegistry& state) { state.manage(std::make_shared<OverlayWindowState>()); }

OverlayWindowState& overlay_window_state(shell::AppHandle& app) {
  return *app.state().get<std::shared_ptr<OverlayWindowState>>();
}

namespace {

// A stored width or height of 0 would give a zero-sized window, so each side is raised to at least
// 1 logical unit.
shell::LogicalSize window_size(double width, double height) {
  return {std::max(width, 1.0), std::max(height, 1.0)};
}

shell::PhysicalPosition physical(double x, double y) {
  return {rt::saturating_cast<std::int32_t>(x), rt::saturating_cast<std::int32_t>(y)};
}

// The window's outer position and logical inner size into the stored state; a pair whose query
// fails keeps the stored values. Window queries first: the file lock is never held while a
// window operation may wait for the main thread.
void store_geometry(shell::Window& w) {
  auto pos = w.outer_position();
  auto size = w.inner_size();
  auto scale = w.scale_factor();
  // The inner size arrives in physical pixels and is divided by the scale below. A zero, negative
  // or non-finite scale would store an infinite or NaN size, so in that case the stored size is
  // kept. Example: 300 x 300 at scale 2 stores 150 x 150.
  bool size_ok = size.ok() && scale.ok() && std::isfinite(scale.value()) && scale.value() > 0;
  update_overlay_state([&](OverlayState& s) {
    if (pos.ok()) {
      s.x = pos.value().x;
      s.y = pos.value().y;
    }
    if (size_ok) {
      s.width = size.value().width / scale.value();
      s.height = size.value().height / scale.value();
    }
  });
}

rt::Result<bool> show_window(shell::AppHandle& app, shell::Window& w) {
  // Size and position are applied before the page loads; their failures are dropped and do not
  // stop the show.
  OverlayState s = load_overlay_state();
  (void)w.set_size(window_size(s.width, s.height));
  (void)w.set_position(physical(s.x, s.y));
  // Until the server has a port, the window shows whatever it already holds, "about:blank" at
  // first.
  if (std::uint16_t port = overlay_window_state(app).server_port.load(); port != 0) {
    if (auto st = w.navigate(desktop_page_url(port)); !st) return rt::fail("Failed to load overlay: " + st.error());
  }
  if (auto st = w.show(); !st) return rt::fail("Failed to show: " + st.error());
  (void)w.set_ignore_cursor_events(true);
  // Pass-through is turned on after showing, and true tells the caller the window is now shown.
  return true;
}

rt::Result<bool> hide_window(shell::AppHandle& app, shell::Window& w) {
  // Stored before hiding, so the next show reopens where the window was left.
  store_geometry(w);
  // Hiding ends drag mode without telling the page: it is not shown any more.
  if (overlay_window_state(app).drag_mode.exchange(false)) (void)w.set_ignore_cursor_events(true);
  if (auto st = w.hide(); !st) return rt::fail("Failed to hide: " + st.error());
  return false;
}

}  // namespace

rt::Status create_overlay_window(shell::AppHandle& app) {
  OverlayState s = load_overlay_state();
  shell::WindowOptions o;
  o.label = std::string(OVERLAY_WINDOW_LABEL);
  o.url = "about:blank";
  o.title = std::string(OVERLAY_WINDOW_TITLE);
  o.position = shell::LogicalPosition{s.x, s.y};
  o.inner_size = window_size(s.width, s.height);
  o.skip_taskbar = true;
  o.resizable = true;
  o.visible = false;
  o.transparent = true;
  o.decorated = false;
  o.always_on_top = true;
  // Override-redirect: no window-manager frame to swallow the clicks that should pass through.
  o.kind = shell::WindowKind::popup;
  o.init_script = std::string(OVERLAY_INIT_SCRIPT);
  auto w = app.create_window(o);
  if (!w.ok()) return rt::fail("Failed to create overlay window: " + w.error());
  return {};
}

void on_overlay_server_listening(shell::AppHandle& app, std::uint16_t port) {
  // The port is stored before the job is queued, so any show or reload that runs after this call
  // already finds it.
  overlay_window_state(app).server_port.store(port);
  app.post_main([&app, port](bool run) {
    if (!run) return;
    auto w = app.window(OVERLAY_WINDOW_LABEL);
    if (!w) return;
    // Only a shown window loads now; a hidden one loads the page on its next show.
    if (auto v = w->is_visible(); v.ok() && v.value()) (void)w->navigate(desktop_page_url(port));
  });
}

rt::Result<bool> toggle_overlay_window_on_main(shell::AppHandle& app) {
  auto w = app.window(OVERLAY_WINDOW_LABEL);
  if (!w) return rt::fail("Overlay window not found");
  auto visible = w->is_visible();
  if (!visible.ok()) return rt::fail("Failed to check visibility: " + visible.error());
  // Hide answers false and show answers true, so the result is the visibility afterwards.
  return visible.value() ? hide_window(app, *w) : show_window(app, *w);
}

rt::Task<rt::Result<bool>> toggle_overlay_window(shell::AppHandle& app) {
  auto job = [&app] { return toggle_overlay_window_on_main(app); };
  try {
    // When the main loop has ended the job cannot run, and the exception becomes an ordinary error
    // answer.
    co_return co_await shell::run_on_main(app, std::move(job));
  } catch (const shell::EventLoopGone& e) {
    co_return rt::fail(std::string("Failed to check visibility: ") + e.what());
  }
}

rt::Status reload_overlay_window(shell::AppHandle& app) {
  auto w = app.window(OVERLAY_WINDOW_LABEL);
  if (!w) return rt::fail("Overlay window not found");
  // Before the server listens there is nothing to load; it loads the page itself then.
  std::uint16_t port = overlay_window_state(app).server_port.load();
  if (port == 0) return {};
  if (auto st = w->navigate(desktop_page_url(port)); !st) return rt::fail("Failed to reload overlay: " + st.error());
  return {};
}

OverlaySize resize_overlay_window(shell::AppHandle& app, std::uint32_t width, std::uint32_t height) {
  // Example: a request for 20000 x 50 stores and answers 10000 x 50, while a 0 is stored as 0 and
  // the window itself gets 1.
  const std::uint32_t w = std::min(width, OVERLAY_SIZE_LIMIT);
  const std::uint32_t h = std::min(height, OVERLAY_SIZE_LIMIT);
  update_overlay_state([&](OverlayState& s) {
    s.width = w;
    s.height = h;
  });
  if (auto win = app.window(OVERLAY_WINDOW_LABEL)) (void)win->set_size(window_size(w, h));
  return {w, h};
}

OverlaySize reset_overlay_window(shell::AppHandle& app) {
  OverlayState s;
  if (auto win = app.window(OVERLAY_WINDOW_LABEL)) {
    std::optional<shell::Monitor> monitor;
    if (auto m = win->current_monitor(); m.ok()) monitor = m.value();
    if (!monitor) {
      if (auto m = win->primary_monitor(); m.ok()) monitor = m.value();
    }
    shell::PhysicalPosition pos{100, 100};
    if (monitor) {
      // The window is 150 logical pixels wide, which is 150 x scale of the monitor's pixels.
      double scale = monitor->scale_factor;
      if (!std::isfinite(scale) || scale <= 0) scale = 1;
      const double side = OVERLAY_RESET_SIZE * scale;
      // Example: a 1920 x 1080 monitor at 0, 0 with scale 1.5 gives a side of 225 and stores x
      // 847.5, y 427.5.
      s.x = monitor->position.x + (static_cast<double>(monitor->size.width) - side) / 2;
      s.y = monitor->position.y + (static_cast<double>(monitor->size.height) - side) / 2;
      pos = physical(s.x, s.y);
    }
    (void)win->set_size(window_size(OVERLAY_RESET_SIZE, OVERLAY_RESET_SIZE));
    (void)win->set_position(pos);
  }
  // Saved even without a window, with width and height left at their default of 150.
  save_overlay_state(s);
  return {OVERLAY_RESET_SIZE, OVERLAY_RESET_SIZE};
}

void enable_overlay_drag_mode(shell::AppHandle& app) {
  auto w = app.window(OVERLAY_WINDOW_LABEL);
  if (!w) return;
  auto visible = w->is_visible();
  // Drag mode only starts on a shown window; a press while hidden leaves the flag off.
  if (!visible.ok() || !visible.value()) return;
  // The swap answers the old value, so a repeated press while the mode is already on changes
  // nothing.
  if (overlay_window_state(app).drag_mode.exchange(true)) return;
  (void)w->set_ignore_cursor_events(false);
  (void)w->eval(drag_mode_script(true));
}

void disable_overlay_drag_mode(shell::AppHandle& app) {
  auto w = app.window(OVERLAY_WINDOW_LABEL);
  if (!w) return;
  // Only a release that ends an active mode acts; a release after a hide finds the flag already
  // cleared.
  if (!overlay_window_state(app).drag_mode.exchange(false)) return;
  (void)w->set_ignore_cursor_events(true);
  (void)w->eval(drag_mode_script(false));
  // Stored after the pass-through is back, so the position reached by the drag is kept.
  store_geometry(*w);
}

void on_drag_shortcut(shell::AppHandle& app, bool pressed) {
  app.post_main([&app, pressed](bool run) {
    if (!run) return;
    if (pressed) enable_overlay_drag_mode(app);
    else disable_overlay_drag_mode(app);
  });
}

}  // namespace halvo::desktop::overlay
