/*
 * The GTK 3 and WebKitGTK backend of the app shell. AppCore holds all of its state: the GTK
 * application, the web context, the windows, the hooks, and a MainQueue through which other
 * threads post work to the main thread. Each window is a WindowCore built by build_window;
 * GtkWindowHandle wraps one for callers on any thread and runs every call through on_main_sync.
 * Page calls arrive at on_bridge_message, go through the IPC router, and their answers are posted
 * back to the main thread. Events travel the other way through a per-window EventCoalescer and
 * deliver_next. App::run drives the loop, start runs on activation, and App::exit posts a quit.
 */
#include "halvo/platform/shell/app.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <future>
#include <thread>
#include <variant>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <fmt/format.h>

#include "gtk/bridge_scripts.hpp"
#include "gtk/main_queue.hpp"
#include "gtk/window_impl.hpp"
#include "halvo/platform/shell/operations.hpp"
#include "halvo/rt/log.hpp"
#include "halvo/rt/saturate.hpp"

namespace halvo::platform::shell {

namespace gtk {

constexpr std::string_view log_target = "halvo_platform::shell::app";
// The event pushed to listening pages when a window's size changes; its payload is in physical
// pixels.
constexpr const char* kResizedEvent = "halvo:window-resized";

struct AppCore {
  // The App that owns this core; it also serves as the IPC handle and the way to exit.
  App* owner = nullptr;
  AppContext context;
  rt::Runtime* runtime = nullptr;
  AppOptions options;
  // Recorded by the App constructor; on_main compares the current thread against it.
  std::thread::id main_thread;
  MainQueue queue;

  GtkApplication* gtk_app = nullptr;
  WebKitWebContext* web_context = nullptr;
  // Set once by start; create_window refuses to build windows until it is true.
  bool started = false;
  // Set once g_application_run returns, which keeps check_exit_rule from asking for another exit.
  bool loop_ended = false;
  // Written by the exit job and read after the loop ends; 0 unless exit was asked for with another
  // status.
  std::atomic<int> exit_status{0};
  // Only the first exit request takes effect; later requests are ignored.
  bool exit_requested = false;
  // The first view asked for by an automation session is the main window's own view; later
  // requests get new windows.
  bool automation_main_handed = false;
  // Numbers the labels of windows built for automation, so they read automation-1, automation-2
  // and so on.
  int automation_windows = 0;

  App::SetupHook setup;
  App::ExitHook on_exit;
  App::LinkHandler external_link;
  WindowEventHandler window_events;

  std::vector<std::shared_ptr<WindowCore>> windows;  // main thread only

  // Returns the first live window with the label; destroyed records are skipped. build_window
  // keeps the labels of live windows unique.
  std::shared_ptr<WindowCore> find(std::string_view label) const {
    for (const auto& w : windows)
      if (!w->destroyed && w->options.label == label) return w;
    return nullptr;
  }
  // Looks a window up by its web view, skipping destroyed records.
  std::shared_ptr<WindowCore> find_view(WebKitWebView* view) const {
    for (const auto& w : windows)
      if (!w->destroyed && w->view == view) return w;
    return nullptr;
  }
  bool on_main() const { return std::this_thread::get_id() == main_thread; }
};

// Runs `f` on the main thread and waits for its Result; the main thread itself runs it inline.
template <class R, class F>
R on_main_sync(AppCore& app, F&& f) {
  // On the main thread the function runs inline, because posting and then waiting would block that
  // thread on itself forever.
  if (app.on_main()) return f();
  auto promise = std::make_shared<std::promise<R>>();
  auto future = promise->get_future();
  // f is stored in a std::function, so it must be copyable. R must be constructible from an Error,
  // because exceptions and a stopped loop are both reported as errors.
  app.queue.post([promise, fn = std::function<R()>(std::forward<F>(f))](bool run) {
    if (run) {
      try {
        promise->set_value(fn());
      } catch (const std::exception& e) {
        promise->set_value(Error{e.what()});
      }
    } else {
      // run is false when the queue will not run the job; setting a value here still releases the
      // waiting caller.
      promise->set_value(Error{"the event loop is not running"});
    }
  });
  // Blocks the calling thread until the main thread has run the job or dropped it.
  return future.get();
}

// ---------------------------------------------------------------------------------------
// Geometry helpers (GTK 3 works in logical pixels; the interface speaks physical ones).

int scale_of(WindowCore& w) { return std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(w.window))); }

// GDK reports logical pixels, so each value is multiplied by the monitor's integer scale:
// 1920x1080 at scale 2 gives 3840x2160. A negative size is clamped to 0, and a missing model
// becomes "".
Monitor to_monitor(GdkMonitor* m) {
  GdkRectangle r;
  gdk_monitor_get_geometry(m, &r);
  int s = std::max(1, gdk_monitor_get_scale_factor(m));
  const char* model = gdk_monitor_get_model(m);
  return Monitor{model ? model : "", {r.x * s, r.y * s},
                 {static_cast<std::uint32_t>(std::max(0, r.width * s)), static_cast<std::uint32_t>(std::max(0, r.height * s))},
                 static_cast<double>(s)};
}

// Falls back to the first monitor when none is marked primary; returns null when the display has
// no monitors at all.
GdkMonitor* primary_of(GdkDisplay* d) {
  GdkMonitor* m = gdk_display_get_primary_monitor(d);
  if (!m && gdk_display_get_n_monitors(d) > 0) m = gdk_display_get_monitor(d, 0);
  return m;
}

bool is_app_url(std::string_view url) { return is_local_page(url); }

// These blank documents are allowed in app-page windows alongside the app's own addresses.
bool is_blank(std::string_view url) { return url == "about:blank" || url == "about:srcdoc"; }

// The foreign pages the app's own pages may embed (the context's frame origins).
bool is_allowed_frame(const AppCore& app, std::string_view url) {
  // An empty list of frame origins allows no foreign frame.
  return std::any_of(app.context.frame_origins.begin(), app.context.frame_origins.end(),
                     [url](const UrlPattern& p) { return p.matches(url); });
}

// A case-sensitive prefix test; only these three kinds of link are handed to the external link
// handler.
bool is_external_link(std::string_view url) {
  return url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0 || url.rfind("mailto:", 0) == 0;
}

// These are declared ahead because the window handle and the event handlers call each other.
void emit_resized(WindowCore& w, int width, int height);
void deliver_next(const std::shared_ptr<WindowCore>& w);
void destroy_window(WindowCore& w);

// ---------------------------------------------------------------------------------------
// Window handle: every call hops to the main thread.

class GtkWindowHandle final : public Window {
 public:
  // The label is copied so that label() needs no trip to the main thread and still answers after
  // the window is destroyed.
  explicit GtkWindowHandle(std::shared_ptr<WindowCore> core) : core_(std::move(core)), label_(core_->options.label) {}
  const std::string& label() const override { return label_; }

  Result<bool> is_visible() override {
    return run<bool>([](WindowCore& w) -> Result<bool> { return gtk_widget_get_visible(GTK_WIDGET(w.window)) != 0; });
  }
  Result<bool> is_maximized() override {
    return run<bool>([](WindowCore& w) -> Result<bool> { return gtk_window_is_maximized(w.window) != 0; });
  }
  Result<bool> is_minimized() override {
    return run<bool>([](WindowCore& w) -> Result<bool> {
      GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(w.window));
      // A window that has no GdkWindow yet is reported as not minimized.
      return g && (gdk_window_get_state(g) & GDK_WINDOW_STATE_ICONIFIED) != 0;
    });
  }
  Result<bool> is_focused() override {
    return run<bool>([](WindowCore& w) -> Result<bool> { return gtk_window_is_active(w.window) != 0; });
  }
  // Once the window is mapped, the frame extents include the decorations. Before that, GTK's own
  // idea of the position is used. Either way the logical value is multiplied by the scale.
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
  // Once mapped, the origin of the client area is used; before that, the same fallback as
  // outer_position applies.
  Result<PhysicalPosition> inner_position() override {
    return run<PhysicalPosition>([](WindowCore& w) -> Result<PhysicalPosition> {
      int s = scale_of(w), x = 0, y = 0;
      GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(w.window));
      if (g && gtk_widget_get_mapped(GTK_WIDGET(w.window))) gdk_window_get_origin(g, &x, &y);
      else gtk_window_get_position(w.window, &x, &y);
      return PhysicalPosition{x * s, y * s};
    });
  }
  // The client size in logical pixels times the scale, clamped at zero.
  Result<PhysicalSize> inner_size() override {
    return run<PhysicalSize>([](WindowCore& w) -> Result<PhysicalSize> {
      int s = scale_of(w), width = 0, height = 0;
      gtk_window_get_size(w.window, &width, &height);
      return PhysicalSize{static_cast<std::uint32_t>(std::max(0, width * s)), static_cast<std::uint32_t>(std::max(0, height * s))};
    });
  }
  // Once mapped, this includes the window frame; otherwise it equals the inner size.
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
    // GTK 3 scales only by whole numbers, so the factor is always an integer value.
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
  // The result is empty when the window has no GdkWindow yet or no monitor contains it.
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
  Result<std::vector<Monitor>> available_monitors() override {
    return run<std::vector<Monitor>>([](WindowCore& w) -> Result<std::vector<Monitor>> {
      GdkDisplay* d = gtk_widget_get_display(GTK_WIDGET(w.window));
      std::vector<Monitor> all;
      for (int i = 0; i < gdk_display_get_n_monitors(d); ++i) all.push_back(to_monitor(gdk_display_get_monitor(d, i)));
      return all;
    });
  }

  // The size is logical, so no scaling is applied. Each side is rounded, saturated to int and kept
  // at least 1: 0.4 becomes 1.
  Status set_size(LogicalSize size) override {
    return change([size](WindowCore& w) {
      int width = std::max(1, rt::saturating_cast<int>(std::round(size.width)));
      int height = std::max(1, rt::saturating_cast<int>(std::round(size.height)));
      gtk_window_resize(w.window, width, height);
    });
  }
  // Physical pixels become logical ones by integer division: x=301 at scale 2 moves to 150.
  Status set_position(PhysicalPosition p) override {
    return change([p](WindowCore& w) {
      int s = scale_of(w);
      gtk_window_move(w.window, p.x / s, p.y / s);
    });
  }
  // Enforces the split fixed when the window was built: an app-page window loads only app
  // addresses, and any other window never does. A refused address returns an error without loading
  // anything.
  Status navigate(std::string_view url) override {
    std::string target(url);
    auto r = run<std::monostate>([target](WindowCore& w) -> Result<std::monostate> {
      if (w.app_pages && !is_app_url(target)) return Error{"this window shows only the application's own pages"};
      if (!w.app_pages && is_app_url(target)) return Error{"the application's own pages cannot be shown in this window"};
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
  Status toggle_maximize() override {
    return change([](WindowCore& w) {
      if (gtk_window_is_maximized(w.window)) gtk_window_unmaximize(w.window);
      else gtk_window_maximize(w.window);
    });
  }
  // Presenting the window also raises it and shows it if it was hidden.
  Status set_focus() override {
    return change([](WindowCore& w) { gtk_window_present(w.window); });
  }
  Status close() override;
  // The flag is stored so on_map can apply it again. An empty input region lets clicks pass
  // through the window, and a null region restores normal input. Before the window is realized,
  // only the flag is set.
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
  // Fire and forget: the script's result and any error are dropped. The text is copied into the
  // job that runs on the main thread.
  Status eval(std::string_view script) override {
    std::string text(script);
    return change([text](WindowCore& w) {
      webkit_web_view_evaluate_javascript(w.view, text.c_str(), static_cast<gssize>(text.size()), nullptr, nullptr,
                                          nullptr, nullptr, nullptr);
    });
  }

 private:
  // Copying core_ keeps the record alive while the job is queued. Whether the window is destroyed
  // is checked on the main thread, the only thread that destroys windows.
  template <class T, class F>
  Result<T> run(F f) {
    auto core = core_;
    if (!core->app) return Error{"the window is closed"};
    return on_main_sync<Result<T>>(*core->app, [core, f]() -> Result<T> {
      if (core->destroyed) return Error{"the window is closed"};
      return f(*core);
    });
  }
  template <class F>
  Status change(F f) {
    auto r = run<std::monostate>([f](WindowCore& w) -> Result<std::monostate> {
      f(w);
      return std::monostate{};
    });
    if (!r.ok()) return Error{r.error()};
    return {};
  }

  // Shared ownership keeps the record alive after destroy_window drops it from the app's list;
  // from then on the destroyed flag makes every call fail.
  std::shared_ptr<WindowCore> core_;
  std::string label_;
};

// A close request: the handler may prevent it; otherwise the window is destroyed.
void request_close(const std::shared_ptr<WindowCore>& w) {
  AppCore& app = *w->app;
  WindowEvent ev{WindowEvent::Kind::close_requested, w->options.label};
  if (app.window_events) app.window_events(std::make_shared<GtkWindowHandle>(w), ev);
  // destroyed is checked again because the window may already have been destroyed while the
  // handler ran.
  if (!ev.close_prevented && !w->destroyed) destroy_window(*w);
}

// Runs request_close on the main thread, passing the shared pointer it needs.
Status GtkWindowHandle::close() {
  auto core = core_;
  return change([core](WindowCore&) { request_close(core); });
}

// Needs a press recorded by on_button_press that is still held. Popups are moved by hand: the
// pointer is grabbed, on_motion follows it, and on_button_release ends the drag. Other windows
// hand the drag to the window manager with the press's button, position and time.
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
      int x = 0, y = 0;
      gtk_window_get_position(w.window, &x, &y);
      w.dragging = true;
      // Keeps the pointer's offset from the window corner: a press at (500,300) on a window at
      // (450,280) gives (50,20), so motion to (600,320) puts the window at (550,300).
      w.drag_dx = w.press.x_root - x;
      w.drag_dy = w.press.y_root - y;
    } else {
      gtk_window_begin_move_drag(w.window, static_cast<gint>(w.press.button), static_cast<gint>(w.press.x_root),
                                 static_cast<gint>(w.press.y_root), w.press.time);
    }
    return std::monostate{};
  });
  if (!r.ok()) return Error{r.error()};
  return {};
}

// ---------------------------------------------------------------------------------------
// Events to pages.

struct DeliveryCtx {
  // A weak pointer, so a pending delivery does not keep the window alive. The generation ties the
  // delivery to the document it was sent to.
  std::weak_ptr<WindowCore> window;
  std::uint64_t generation;
};

void on_delivered(GObject* source, GAsyncResult* res, gpointer data) {
  // ctx is freed on every path. A failed script call is only logged, and the queue moves on
  // regardless.
  std::unique_ptr<DeliveryCtx> ctx(static_cast<DeliveryCtx*>(data));
  GError* err = nullptr;
  JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &err);
  if (v) g_object_unref(v);
  if (err) {
    rt::log_debug(log_target, "event delivery failed: {}", err->message);
    g_error_free(err);
  }
  auto w = ctx->window.lock();
  // If the document has changed, its coalescer has been replaced; calling done on the new one
  // would release a delivery that never started.
  if (!w || w->destroyed || w->generation != ctx->generation) return;
  w->events->done();
  deliver_next(w);
}

// Sends at most one event at a time, because next refuses while one is in flight. The event name
// and the payload's JSON text are passed as string arguments to a function in the bridge world.
// on_delivered then calls done and sends the next event.
void deliver_next(const std::shared_ptr<WindowCore>& w) {
  auto d = w->events->next();
  if (!d) return;
  GVariantDict dict;
  g_variant_dict_init(&dict, nullptr);
  g_variant_dict_insert(&dict, "event", "s", d->event.c_str());
  g_variant_dict_insert(&dict, "payload", "s", d->payload_json.c_str());
  GVariant* args = g_variant_dict_end(&dict);
  static const char* body = "return window.__halvoDeliver(event, payload);";
  webkit_web_view_call_async_javascript_function(w->view, body, -1, args, kBridgeWorld, nullptr, nullptr, on_delivered,
                                                 new DeliveryCtx{w, w->generation});
}

// Drops the event unless the current document listens to it with a count above zero. It is sent at
// once only when nothing is in flight; otherwise it waits in the coalescer until on_delivered.
void push_event(const std::shared_ptr<WindowCore>& w, const std::string& event, const std::string& payload) {
  auto it = w->listening.find(event);
  if (it == w->listening.end() || it->second <= 0) return;
  if (w->events->push(event, payload)) deliver_next(w);
}

// The configure event gives logical pixels: 800x600 at scale 2 yields
// {"width":1600,"height":1200}. The loop looks up the shared pointer that push_event needs.
void emit_resized(WindowCore& w, int width, int height) {
  int s = scale_of(w);
  auto payload = fmt::format(R"({{"width":{},"height":{}}})", width * s, height * s);
  for (auto& p : w.app->windows)
    if (p.get() == &w) push_event(p, kResizedEvent, payload);
}

// ---------------------------------------------------------------------------------------
// The bridge: one message handler in the isolated world.

gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  // data is the heap weak_ptr made by connect for this handler.
  auto* weak = static_cast<std::weak_ptr<WindowCore>*>(data);
  auto w = weak->lock();
  // Returning FALSE leaves the message unanswered: dead windows, non-string messages and
  // unreadable JSON all end this way.
  if (!w || w->destroyed || !jsc_value_is_string(value)) return FALSE;
  AppCore& app = *w->app;

  char* raw = jsc_value_to_string(value);
  std::string text(raw ? raw : "");
  g_free(raw);

  std::string name;
  // The payload defaults to an empty JSON object. A `bytes` list, each item fitting in 0 to 255,
  // takes precedence over `args`.
  Payload payload = rt::json::Value::object();
  try {
    auto msg = rt::json::parse_strict(text);
    name = rt::json::as<std::string>(msg.at("cmd"));
    if (auto b = msg.find("bytes"); b != msg.end()) {
      Bytes bytes;
      for (const auto& x : *b) bytes.push_back(rt::json::as<std::uint8_t>(x));
      payload = std::move(bytes);
    } else if (auto a = msg.find("args"); a != msg.end()) {
      payload = *a;
    }
  } catch (const std::exception& e) {
    rt::log_warn(log_target, "unreadable page call: {}", e.what());
    return FALSE;
  }

  // The caller is what the engine says: this view's window and the address of the document it
  // last committed. Not the view's current address: that already names a load in progress
  // while the old document can still post.
  Caller caller{w->options.label, w->committed_url};

  // The reply and the JS context are referenced because the answer comes later, possibly from
  // another thread; the posted job releases both.
  webkit_script_message_reply_ref(reply);
  JSCContext* js = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  std::weak_ptr<WindowCore> target = w;
  std::uint64_t generation = w->generation;
  AppCore* appp = &app;
  // The sink may run on any thread, so it only formats the answer and posts it, e.g.
  // {"ok":true,"value":null}.
  auto sink = [appp, target, generation, reply, js](const Reply& r) {
    std::string answer = fmt::format(R"({{"ok":{},"value":{}}})", r.ok() ? "true" : "false", r.json_text());
    appp->queue.post([target, generation, reply, js, answer = std::move(answer)](bool run) {
      // Delivered only to the page that asked; a page that is gone gets nothing.
      auto w = target.lock();
      // An answer meant for an earlier document is dropped, but the references are still released
      // whenever the job runs.
      if (run && w && !w->destroyed && w->generation == generation) {
        JSCValue* v = jsc_value_new_string(js, answer.c_str());
        webkit_script_message_reply_return_value(reply, v);
        g_object_unref(v);
      }
      if (run) {
        webkit_script_message_reply_unref(reply);
        g_object_unref(js);
      }
      // When the loop has ended the reply is left to the process exit: WebKit objects must
      // not be touched off the main thread.
    });
  };
  // The call is dispatched on the runtime's executor; returning TRUE tells WebKit that a reply
  // will follow.
  app.owner->ipc().handle(Call(std::move(name), std::move(payload), std::move(caller), app.owner), Responder(sink),
                          app.runtime->executor());
  return TRUE;
}

// ---------------------------------------------------------------------------------------
// Navigation policy.

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
  // Only navigation and new-window decisions are judged here; returning FALSE lets WebKit handle
  // everything else its default way.
  auto w = static_cast<std::weak_ptr<WindowCore>*>(data)->lock();
  if (!w) return FALSE;
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* req = webkit_navigation_action_get_request(action);
  std::string uri = webkit_uri_request_get_uri(req);
  // Only a clicked link or a user gesture can hand a refused address to the external link handler.
  bool user_link = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED ||
                   webkit_navigation_action_is_user_gesture(action);

  bool allowed;
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    allowed = false;  // pages never open windows of their own
  } else if (w->app_pages) {
    // Top level: app pages only (checked again when the load starts); frames: the allowed
    // frame origins. Frames and the top level look alike here.
    allowed = is_app_url(uri) || is_blank(uri) || is_allowed_frame(*w->app, uri);
  } else {
    // Windows that do not show app pages may go anywhere except to the app's own pages.
    allowed = !is_app_url(uri);
  }
  // FALSE lets the navigation go ahead.
  if (allowed) return FALSE;
  webkit_policy_decision_ignore(decision);
  if (user_link && is_external_link(uri) && w->app->external_link) w->app->external_link(uri);
  else rt::log_debug(log_target, "navigation refused in window {}: {}", w->options.label, uri);
  return TRUE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto w = static_cast<std::weak_ptr<WindowCore>*>(data)->lock();
  if (!w || w->destroyed) return;
  const char* uri = webkit_web_view_get_uri(view);
  const std::string current = uri ? uri : "";
  // Frames and the top level look alike to the navigation policy, so a window of app pages
  // is checked again here, where only the top level is reported.
  if (w->app_pages && (event == WEBKIT_LOAD_STARTED || event == WEBKIT_LOAD_COMMITTED) && !is_app_url(current)) {
    rt::log_debug(log_target, "top-level navigation refused in window {}: {}", w->options.label, current);
    webkit_web_view_stop_loading(view);
    // Stopping is enough at the start of a load. Once a foreign document has committed, the last
    // app address is loaded again to replace it.
    if (event == WEBKIT_LOAD_COMMITTED) webkit_web_view_load_uri(view, w->last_app_url.c_str());
  }
  if (event == WEBKIT_LOAD_COMMITTED) {
    // This address becomes the Caller's URL for bridge calls from the new document.
    w->committed_url = current;
    if (w->app_pages && is_app_url(current)) w->last_app_url = current;
    // A new document: its listeners start afresh and answers for the old one are dropped.
    ++w->generation;
    w->listening.clear();
    w->events = std::make_unique<EventCoalescer>();
  }
}

// ---------------------------------------------------------------------------------------
// Input: the last real press, resize edges of undecorated windows, the popup drag.

constexpr int kResizeBorder = 6;

// Resize edges exist only on resizable, undecorated, non-popup windows that are not maximized. The
// border is 6 logical pixels: with width 800, x<6 is left and x≥794 is right. Corners are tested
// before single edges.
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
  bool left = x < kResizeBorder, right = x >= width - kResizeBorder;
  bool top = y < kResizeBorder, bottom = y >= height - kResizeBorder;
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

gboolean on_button_press(GtkWidget*, GdkEventButton* ev, gpointer data) {
  auto w = static_cast<std::weak_ptr<WindowCore>*>(data)->lock();
  if (!w || w->destroyed) return FALSE;
  // Double and triple clicks have other event types and are not recorded as presses.
  if (ev->type != GDK_BUTTON_PRESS) return FALSE;
  // Recorded so start_dragging can use the press's button, position and time.
  w->press = Press{true, ev->button, ev->x_root, ev->y_root, ev->time};
  if (ev->button == 1) {
    if (auto edge = edge_at(*w, ev->x_root, ev->y_root)) {
      // A press used to start a resize is marked as released, so start_dragging refuses it.
      // Returning TRUE keeps the page from seeing the press.
      w->press.down = false;
      gtk_window_begin_resize_drag(w->window, *edge, static_cast<gint>(ev->button), static_cast<gint>(ev->x_root),
                                   static_cast<gint>(ev->y_root), ev->time);
      return TRUE;
    }
  }
  return FALSE;
}

gboolean on_button_release(GtkWidget*, GdkEventButton* ev, gpointer data) {
  auto w = static_cast<std::weak_ptr<WindowCore>*>(data)->lock();
  if (!w || w->destroyed) return FALSE;
  // Only releasing the recorded button ends the press; other buttons leave it held.
  if (ev->button == w->press.button) w->press.down = false;
  // Ends a popup drag and gives the pointer grab back; TRUE keeps the page from seeing the
  // release.
  if (w->dragging) {
    w->dragging = false;
    gdk_seat_ungrab(gdk_display_get_default_seat(gtk_widget_get_display(GTK_WIDGET(w->window))));
    return TRUE;
  }
  return FALSE;
}

gboolean on_motion(GtkWidget*, GdkEventMotion* ev, gpointer data) {
  auto w = static_cast<std::weak_ptr<WindowCore>*>(data)->lock();
  if (!w || w->destroyed || !w->dragging) return FALSE;
  gtk_window_move(w->window, static_cast<int>(ev->x_root - w->drag_dx), static_cast<int>(ev->y_root - w->drag_dy));
  return TRUE;
}

// Emits only when the size changes, not on moves. Returning FALSE lets GTK go on handling the
// event.
gboolean on_configure(GtkWidget*, GdkEventConfigure* ev, gpointer data) {
  auto w = static_cast<std::weak_ptr<WindowCore>*>(data)->lock();
  if (!w || w->destroyed) return FALSE;
  if (ev->width != w->last_width || ev->height != w->last_height) {
    w->last_width = ev->width;
    w->last_height = ev->height;
    emit_resized(*w, ev->width, ev->height);
  }
  return FALSE;
}

void on_map(GtkWidget*, gpointer data) {
  auto w = static_cast<std::weak_ptr<WindowCore>*>(data)->lock();
  if (!w || w->destroyed || !w->ignore_cursor) return;
  // The input shape does not survive every unmap on every server: apply it again.
  if (GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(w->window))) {
    cairo_region_t* empty = cairo_region_create();
    gdk_window_input_shape_combine_region(g, empty, 0, 0);
    cairo_region_destroy(empty);
  }
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto w = static_cast<std::weak_ptr<WindowCore>*>(data)->lock();
  if (!w || w->destroyed) return FALSE;
  request_close(w);
  // request_close runs any close handler, which may prevent the close.
  return TRUE;  // request_close destroyed the window itself when the close went ahead
}

void on_view_close(WebKitWebView*, gpointer data) {
  // The engine closes the view (automation ends its session): the window goes.
  auto w = static_cast<std::weak_ptr<WindowCore>*>(data)->lock();
  if (w && !w->destroyed) destroy_window(*w);
}

// Runs when a signal connection is removed, freeing the weak_ptr that connect allocated for it.
void free_weak(gpointer data, GClosure*) { delete static_cast<std::weak_ptr<WindowCore>*>(data); }

// Each connection gets its own heap weak_ptr, so handlers never keep the window alive and see
// nothing once the record is gone.
template <class F>
void connect(gpointer instance, const char* signal, F handler, const std::shared_ptr<WindowCore>& w) {
  g_signal_connect_data(instance, signal, G_CALLBACK(handler), new std::weak_ptr<WindowCore>(w), free_weak,
                        GConnectFlags(0));
}

// Asks for exit with status 0 once no live window remains that shows in the taskbar, so
// skip_taskbar windows alone do not keep the app running. Does nothing after the loop has ended or
// once an exit is already requested.
void check_exit_rule(AppCore& app) {
  if (app.loop_ended || app.exit_requested) return;
  bool any = std::any_of(app.windows.begin(), app.windows.end(),
                         [](const auto& w) { return !w->destroyed && !w->options.skip_taskbar; });
  if (!any) app.owner->exit(0);
}

void destroy_window(WindowCore& w) {
  // Safe to call twice. destroyed is set first so that signals fired during gtk_widget_destroy see
  // it and do nothing.
  if (w.destroyed) return;
  w.destroyed = true;
  // A fresh coalescer drops any queued events, and the generation check in on_delivered ignores
  // the one in flight.
  w.events = std::make_unique<EventCoalescer>();
  w.listening.clear();
  GtkWidget* widget = GTK_WIDGET(w.window);
  w.window = nullptr;
  w.view = nullptr;
  AppCore& app = *w.app;
  WindowEvent ev{WindowEvent::Kind::destroyed, w.options.label};
  gtk_widget_destroy(widget);
  // The destroyed handler receives a handle to the record; every call on it fails because
  // destroyed is already set.
  for (auto& p : app.windows)
    if (p.get() == &w && app.window_events) app.window_events(std::make_shared<GtkWindowHandle>(p), ev);
  app.windows.erase(std::remove_if(app.windows.begin(), app.windows.end(), [&](const auto& p) { return p.get() == &w; }),
                    app.windows.end());
  check_exit_rule(app);
}

// ---------------------------------------------------------------------------------------
// The app scheme.

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  // Only local page addresses are served, and only when the context has assets; anything else
  // fails as not found.
  auto* app = static_cast<AppCore*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (!uri || !is_local_page(uri) || !app->context.assets) {
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not an address of the application");
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  // The path as written in the address (still percent-encoded), without query or fragment.
  std::string_view rest(uri + std::strlen("halvo://localhost"));
  rest = rest.substr(0, rest.find_first_of("?#"));
  auto served = serve_asset(*app->context.assets, rest);
  // An app address that the assets cannot serve is reported as a damaged front end, not as not
  // found.
  if (!served) {
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "the embedded front end is damaged");
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  // The body moves to the heap, and the GBytes frees it through the free function when its last
  // reference drops, so the data is not copied.
  auto* body = new std::string(std::move(served->body));
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, served->content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", served->content_type.c_str());
  // Allows cross-origin reads from the app's own origin.
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", std::string(app_origin).c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  // These local references are released once the response has been handed to the request.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// ---------------------------------------------------------------------------------------
// Building windows.

Result<std::shared_ptr<WindowCore>> build_window(AppCore& app, const WindowOptions& o, bool automation_view = false) {
  if (o.label.empty()) return Error{"a window needs a label"};
  if (app.find(o.label)) return Error{fmt::format("a window with the label `{}` already exists", o.label)};
  auto w = std::make_shared<WindowCore>();
  w->app = &app;
  w->options = o;
  w->app_pages = is_app_url(o.url);
  w->last_app_url = o.url;

  // Popups are GTK popup windows, which start_dragging moves by hand.
  GtkWidget* win = gtk_window_new(o.kind == WindowKind::popup ? GTK_WINDOW_POPUP : GTK_WINDOW_TOPLEVEL);
  w->window = GTK_WINDOW(win);
  gtk_window_set_title(w->window, o.title.c_str());
  // The default size is the logical inner size, rounded and at least 1 on each side.
  gtk_window_set_default_size(w->window, std::max(1, rt::saturating_cast<int>(std::round(o.inner_size.width))),
                              std::max(1, rt::saturating_cast<int>(std::round(o.inner_size.height))));
  gtk_window_set_resizable(w->window, o.resizable);
  gtk_window_set_decorated(w->window, o.decorated);
  gtk_window_set_skip_taskbar_hint(w->window, o.skip_taskbar);
  gtk_window_set_skip_pager_hint(w->window, o.skip_taskbar);
  gtk_window_set_keep_above(w->window, o.always_on_top);
  gtk_window_set_accept_focus(w->window, o.focusable);
  // A window that both skips the taskbar and stays on top is marked as a utility window.
  if (o.skip_taskbar && o.always_on_top) gtk_window_set_type_hint(w->window, GDK_WINDOW_TYPE_HINT_UTILITY);
  // An explicit position is used as given, with no scaling; centring applies only when no position
  // is set.
  if (o.position) gtk_window_move(w->window, rt::saturating_cast<int>(o.position->x), rt::saturating_cast<int>(o.position->y));
  else if (o.center) gtk_window_set_position(w->window, GTK_WIN_POS_CENTER);
  // Motion and button events are needed for the popup drag and the resize edges.
  gtk_widget_add_events(win, GDK_POINTER_MOTION_MASK | GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK);
  if (o.transparent) {
    gtk_widget_set_app_paintable(win, TRUE);
    // Transparency needs an RGBA visual; if the screen has none, the default visual stays.
    if (GdkVisual* v = gdk_screen_get_rgba_visual(gtk_widget_get_screen(win))) gtk_widget_set_visual(win, v);
  }

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, kMessageHandler, kBridgeWorld);
  // Scripts are injected into the top frame only, at document start. A script given a world runs
  // isolated in it; one without a world runs in the page's own world.
  auto add_script = [ucm](const char* source, const char* world) {
    WebKitUserScript* s =
        world ? webkit_user_script_new_for_world(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world, nullptr, nullptr)
              : webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, s);
    webkit_user_script_unref(s);
  };
  // The isolated bridge goes in first, then the page API, then the window's own init script if it
  // has one.
  add_script(kIsolatedBridge, kBridgeWorld);
  add_script(kPageApi, nullptr);
  if (!o.init_script.empty()) add_script(o.init_script.c_str(), nullptr);

  // Automation controls a view only when the automation option is on, and only for the main window
  // or a view built for an automation session.
  w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", app.web_context, "user-content-manager",
                                         ucm, "is-controlled-by-automation",
                                         app.options.automation && (automation_view || o.label == app.context.main_window) ? TRUE : FALSE,
                                         nullptr));
  g_object_unref(ucm);
  WebKitSettings* settings = webkit_web_view_get_settings(w->view);
  // Developer tools are off, and scripts cannot open windows by themselves.
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  if (app.options.console_to_stdout) webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
  if (o.transparent) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(w->view, &clear);
  }
  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(w->view));
  gtk_widget_show(GTK_WIDGET(w->view));

  // The message signal is detailed with the handler's name.
  connect(ucm, "script-message-with-reply-received::halvo", on_bridge_message, w);
  connect(w->view, "decide-policy", on_decide_policy, w);
  connect(w->view, "load-changed", on_load_changed, w);
  connect(w->view, "button-press-event", on_button_press, w);
  connect(w->view, "button-release-event", on_button_release, w);
  connect(w->view, "close", on_view_close, w);
  // Release is watched on both the view and the window, so a popup drag ends wherever the button
  // comes up.
  connect(win, "button-release-event", on_button_release, w);
  connect(win, "motion-notify-event", on_motion, w);
  connect(win, "configure-event", on_configure, w);
  connect(win, "map", on_map, w);
  connect(win, "delete-event", on_delete, w);

  gtk_window_set_application(w->window, app.gtk_app);
  // Realizing early creates the GdkWindow that the geometry queries and input shapes need.
  gtk_widget_realize(win);
  // The window is listed before its first load, so handlers that look windows up can find it.
  app.windows.push_back(w);
  webkit_web_view_load_uri(w->view, o.url.c_str());
  if (o.visible) gtk_widget_show(win);
  return w;
}

// ---------------------------------------------------------------------------------------
// Built-in operations.

void register_builtin_operations(AppCore& app) {
  Router& ops = app.owner->ipc().operations();
  App* owner = app.owner;
  AppCore* core = &app;

  // This on_window also passes the Call to fn, although none of these actions use it.
  auto on_window = [](auto fn) {
    return [fn](Call call) -> Task<Reply> {
      WindowPtr w = call.window();
      if (!w) co_return Reply::error("the window is closed");
      co_return fn(*w, call);
    };
  };
  auto status_reply = [](const Status& s) { return s.ok() ? Reply::null() : Reply::error(s.error()); };
  auto bool_reply = [](const Result<bool>& r) { return r.ok() ? Reply::json(rt::json::Value(r.value())) : Reply::error(r.error()); };

  ops.add(std::string(op::window_start_dragging), on_window([=](Window& w, const Call&) { return status_reply(w.start_dragging()); }));
  ops.add(std::string(op::window_minimize), on_window([=](Window& w, const Call&) { return status_reply(w.minimize()); }));
  ops.add("plugin:window.maximize", on_window([=](Window& w, const Call&) { return status_reply(w.maximize()); }));
  ops.add("plugin:window.unmaximize", on_window([=](Window& w, const Call&) { return status_reply(w.unmaximize()); }));
  ops.add(std::string(op::window_toggle_maximize), on_window([=](Window& w, const Call&) { return status_reply(w.toggle_maximize()); }));
  ops.add("plugin:window.drag_region_toggle_maximize", on_window([=](Window& w, const Call&) { return status_reply(w.toggle_maximize()); }));
  ops.add(std::string(op::window_close), on_window([=](Window& w, const Call&) { return status_reply(w.close()); }));
  ops.add(std::string(op::window_show), on_window([=](Window& w, const Call&) { return status_reply(w.show()); }));
  ops.add(std::string(op::window_hide), on_window([=](Window& w, const Call&) { return status_reply(w.hide()); }));
  ops.add(std::string(op::window_set_focus), on_window([=](Window& w, const Call&) { return status_reply(w.set_focus()); }));
  ops.add(std::string(op::window_is_maximized), on_window([=](Window& w, const Call&) { return bool_reply(w.is_maximized()); }));
  ops.add("plugin:window.is_minimized", on_window([=](Window& w, const Call&) { return bool_reply(w.is_minimized()); }));
  ops.add("plugin:window.is_visible", on_window([=](Window& w, const Call&) { return bool_reply(w.is_visible()); }));
  ops.add("plugin:window.is_focused", on_window([=](Window& w, const Call&) { return bool_reply(w.is_focused()); }));
  ops.add("plugin:window.scale_factor", on_window([](Window& w, const Call&) {
            auto r = w.scale_factor();
            return r.ok() ? Reply::json(rt::json::Value(r.value())) : Reply::error(r.error());
          }));
  auto size_reply = [](const Result<PhysicalSize>& r) {
    if (!r.ok()) return Reply::error(r.error());
    rt::json::Ordered o;
    o["width"] = r.value().width;
    o["height"] = r.value().height;
    return Reply::json(o);
  };
  auto pos_reply = [](const Result<PhysicalPosition>& r) {
    if (!r.ok()) return Reply::error(r.error());
    rt::json::Ordered o;
    o["x"] = r.value().x;
    o["y"] = r.value().y;
    return Reply::json(o);
  };
  ops.add("plugin:window.inner_size", on_window([=](Window& w, const Call&) { return size_reply(w.inner_size()); }));
  ops.add("plugin:window.outer_size", on_window([=](Window& w, const Call&) { return size_reply(w.outer_size()); }));
  ops.add("plugin:window.inner_position", on_window([=](Window& w, const Call&) { return pos_reply(w.inner_position()); }));
  ops.add("plugin:window.outer_position", on_window([=](Window& w, const Call&) { return pos_reply(w.outer_position()); }));
  ops.add("plugin:window.title", on_window([](Window& w, const Call&) {
            auto r = w.title();
            return r.ok() ? Reply::json(rt::json::Value(r.value())) : Reply::error(r.error());
          }));

  auto identity = [owner](std::string Identity::*field) {
    return [owner, field](Call) -> Task<Reply> { co_return Reply::json(rt::json::Value(owner->context().identity.*field)); };
  };
  ops.add(std::string(op::app_name), identity(&Identity::product_name));
  ops.add(std::string(op::app_version), identity(&Identity::version));
  ops.add(std::string(op::app_identifier), identity(&Identity::identifier));

  // Listening is bookkeeping of the calling page; only pages that listen get an event.
  auto listen = [owner, core](int delta) {
    return [owner, core, delta](Call call) -> Task<Reply> {
      auto event = call.arg<std::string>("event");
      auto label = call.caller().window;
      auto update = [core, label, event, delta] {
        if (auto w = core->find(label)) {
          int& n = w->listening[event];
          // The count never drops below zero: an unlisten at 0 stays at 0.
          n = std::max(0, n + delta);
        }
      };
      co_await run_on_main(*owner, std::move(update));
      co_return Reply::null();
    };
  };
  ops.add(std::string(op::event_listen), listen(+1));
  ops.add(std::string(op::event_unlisten), listen(-1));
  ops.add(std::string(op::event_emit), [owner](Call call) -> Task<Reply> {
    auto event = call.arg<std::string>("event");
    auto payload = call.optional_arg<rt::json::Value>("payload").value_or(rt::json::Value());
    owner->emit(event, rt::json::dump(payload));
    co_return Reply::null();
  });
  ops.add(std::string(op::event_emit_to), [owner](Call call) -> Task<Reply> {
    auto target = call.arg<std::string>("target");
    auto event = call.arg<std::string>("event");
    auto payload = call.optional_arg<rt::json::Value>("payload").value_or(rt::json::Value());
    owner->emit_to(target, event, rt::json::dump(payload));
    co_return Reply::null();
  });
}

// ---------------------------------------------------------------------------------------
// Application life.

GtkWidget* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
  // The first view requested is the main window's view, if that window exists. Later requests
  // build a new window, labelled automation-1, automation-2 and so on. A null return means the
  // window could not be built.
  auto* app = static_cast<AppCore*>(data);
  if (!app->automation_main_handed) {
    app->automation_main_handed = true;
    if (auto main = app->find(app->context.main_window)) return GTK_WIDGET(main->view);
  }
  WindowOptions o;
  o.label = fmt::format("automation-{}", ++app->automation_windows);
  auto w = build_window(*app, o, true);
  return w.ok() ? GTK_WIDGET(w.value()->view) : nullptr;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* app = static_cast<AppCore*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, app->context.identity.product_name.c_str());
  unsigned major = 0, minor = 0, micro = 0;
  // Parts that sscanf cannot read stay 0, so "2.1" is reported as 2.1.0.
  std::sscanf(app->context.identity.version.c_str(), "%u.%u.%u", &major, &minor, &micro);
  webkit_application_info_set_version(info, static_cast<guint64>(major), static_cast<guint64>(minor), static_cast<guint64>(micro));
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), app);
}

void start(AppCore& app) {
  // Runs once, whether it was reached by activation or by the command line. The hold keeps the
  // application alive with no windows open until exit releases it.
  if (app.started) return;
  app.started = true;
  g_application_hold(G_APPLICATION(app.gtk_app));

  const Icon& icon = app.context.default_window_icon;
  if (!icon.rgba.empty()) {
    GBytes* b = g_bytes_new(icon.rgba.data(), icon.rgba.size());
    // The icon must be 8-bit RGBA with 4 bytes per pixel, so each row is width×4 bytes long.
    GdkPixbuf* pb = gdk_pixbuf_new_from_bytes(b, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                              static_cast<int>(icon.height), static_cast<int>(icon.width * 4));
    gtk_window_set_default_icon(pb);
    g_object_unref(pb);
    g_bytes_unref(b);
  }

  // The app scheme is served by on_scheme_request and registered as secure and CORS-enabled.
  app.web_context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(app.web_context, std::string(app_scheme).c_str(), on_scheme_request, &app, nullptr);
  WebKitSecurityManager* sm = webkit_web_context_get_security_manager(app.web_context);
  webkit_security_manager_register_uri_scheme_as_secure(sm, std::string(app_scheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, std::string(app_scheme).c_str());
  if (app.options.automation) {
    webkit_web_context_set_automation_allowed(app.web_context, TRUE);
    g_signal_connect(app.web_context, "automation-started", G_CALLBACK(on_automation_started), &app);
  }

  // Configured windows are always built hidden. The first failure exits with status 1, and setup
  // never runs.
  for (WindowOptions o : app.context.windows) {
    o.visible = false;
    auto w = build_window(app, o);
    if (!w.ok()) {
      std::fprintf(stderr, "Failed to setup app: %s\n", w.error().c_str());
      app.owner->exit(1);
      return;
    }
  }
  if (app.setup) {
    Status s = app.setup(*app.owner);
    if (!s.ok()) {
      std::fprintf(stderr, "Failed to setup app: %s\n", s.error().c_str());
      app.owner->exit(1);
    }
  }
}

void on_activate(GApplication*, gpointer data) { start(*static_cast<AppCore*>(data)); }

// Every command line simply activates the application, which leads to start.
int on_command_line(GApplication* gapp, GApplicationCommandLine*, gpointer) {
  g_application_activate(gapp);
  return 0;
}

}  // namespace gtk

struct App::Impl : gtk::AppCore {};

// Only --automation is recognized, and it also turns on console output to stdout; every other
// argument is ignored.
AppOptions parse_app_args(int argc, char** argv) {
  AppOptions o;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--automation") {
      o.automation = true;
      o.console_to_stdout = true;
    }
  }
  return o;
}

// The constructing thread becomes the main thread, so run must be called on it. GDK is limited to
// the X11 backend, and the built-in operations are registered straight away.
App::App(AppContext context, rt::Runtime& runtime, AppOptions options) : AppHandle(context.grants), impl_(std::make_unique<Impl>()) {
  impl_->owner = this;
  impl_->context = std::move(context);
  impl_->runtime = &runtime;
  impl_->options = options;
  impl_->main_thread = std::this_thread::get_id();
  gdk_set_allowed_backends("x11");
  impl_->gtk_app = gtk_application_new(impl_->context.identity.identifier.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
  g_signal_connect(impl_->gtk_app, "activate", G_CALLBACK(gtk::on_activate), impl_.get());
  g_signal_connect(impl_->gtk_app, "command-line", G_CALLBACK(gtk::on_command_line), impl_.get());
  gtk::register_builtin_operations(*impl_);
}

App::~App() {
  // Closing the queue first means pending jobs see run=false; any windows still live are then
  // destroyed.
  impl_->queue.close();
  for (auto& w : impl_->windows) {
    if (!w->destroyed && w->window) gtk_widget_destroy(GTK_WIDGET(w->window));
    w->destroyed = true;
  }
  impl_->windows.clear();
  if (impl_->web_context) g_object_unref(impl_->web_context);
  g_object_unref(impl_->gtk_app);
}

void App::on_setup(SetupHook hook) { impl_->setup = std::move(hook); }
void App::on_exit(ExitHook hook) { impl_->on_exit = std::move(hook); }
void App::on_external_link(LinkHandler handler) { impl_->external_link = std::move(handler); }

int App::run() {
  // The program name (and so the window class) is the product's, in lower case.
  std::string arg0 = impl_->context.identity.product_name;
  // "My App" becomes "my app"; an empty name becomes "app".
  std::transform(arg0.begin(), arg0.end(), arg0.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (arg0.empty()) arg0 = "app";
  char* argv[] = {arg0.data(), nullptr};
  g_application_run(G_APPLICATION(impl_->gtk_app), 1, argv);
  // Set before on_exit runs, so closing windows from now on cannot ask for another exit.
  impl_->loop_ended = true;
  int status = impl_->exit_status.load();
  if (impl_->on_exit) impl_->on_exit(status);
  // Waiters on the main thread fail from here on, so the runtime can be stopped safely.
  impl_->queue.close();
  for (auto& w : impl_->windows) {
    if (!w->destroyed && w->window) gtk_widget_destroy(GTK_WIDGET(w->window));
    w->destroyed = true;
  }
  impl_->windows.clear();
  return status;
}

void App::exit(int status) {
  // Posted to the main thread, and only the first request counts. The release balances the hold
  // taken in start. If the queue is closed, the job gets run=false and does nothing.
  post_main([this, status](bool run) {
    if (!run || impl_->exit_requested) return;
    impl_->exit_requested = true;
    impl_->exit_status = status;
    if (impl_->started) g_application_release(G_APPLICATION(impl_->gtk_app));
    g_application_quit(G_APPLICATION(impl_->gtk_app));
  });
}

GtkApplication* App::gtk_application() const { return impl_->gtk_app; }
GtkWindow* App::gtk_window(std::string_view label) const {
  auto w = impl_->find(label);
  return w ? w->window : nullptr;
}
WebKitWebView* App::web_view(std::string_view label) const {
  auto w = impl_->find(label);
  return w ? w->view : nullptr;
}
rt::Runtime& App::runtime() const { return *impl_->runtime; }
const AppContext& App::context() const { return impl_->context; }

// Returns null when no live window has the label or the loop is no longer running.
WindowPtr App::window(std::string_view label) {
  std::string l(label);
  Impl* impl = impl_.get();
  auto r = gtk::on_main_sync<Result<WindowPtr>>(*impl_, [impl, l]() -> Result<WindowPtr> {
    auto w = impl->find(l);
    if (!w) return Error{"no such window"};
    return WindowPtr(std::make_shared<gtk::GtkWindowHandle>(w));
  });
  return r.ok() ? r.value() : nullptr;
}

std::vector<WindowPtr> App::windows() {
  Impl* impl = impl_.get();
  auto r = gtk::on_main_sync<Result<std::vector<WindowPtr>>>(*impl_, [impl]() -> Result<std::vector<WindowPtr>> {
    std::vector<WindowPtr> out;
    for (auto& w : impl->windows)
      if (!w->destroyed) out.push_back(std::make_shared<gtk::GtkWindowHandle>(w));
    return out;
  });
  return r.ok() ? r.value() : std::vector<WindowPtr>{};
}

// Fails until start has run; label checks and window building happen on the main thread.
Result<WindowPtr> App::create_window(const WindowOptions& options) {
  Impl* impl = impl_.get();
  return gtk::on_main_sync<Result<WindowPtr>>(*impl_, [impl, options]() -> Result<WindowPtr> {
    if (!impl->started) return Error{"the window system is not ready"};
    auto w = gtk::build_window(*impl, options);
    if (!w.ok()) return Error{w.error()};
    return WindowPtr(std::make_shared<gtk::GtkWindowHandle>(w.value()));
  });
}

void App::on_window_event(WindowEventHandler handler) { impl_->window_events = std::move(handler); }

// Offers the event to every live window; push_event keeps it only for pages that listen.
void App::emit(std::string_view event, std::string payload_json) {
  Impl* impl = impl_.get();
  post_main([impl, e = std::string(event), p = std::move(payload_json)](bool run) {
    if (!run) return;
    for (auto w : impl->windows)
      if (!w->destroyed) gtk::push_event(w, e, p);
  });
}

// Does nothing when no live window has the label.
void App::emit_to(std::string_view label, std::string_view event, std::string payload_json) {
  Impl* impl = impl_.get();
  post_main([impl, l = std::string(label), e = std::string(event), p = std::move(payload_json)](bool run) {
    if (!run) return;
    if (auto w = impl->find(l)) gtk::push_event(w, e, p);
  });
}

// Jobs are called with run=false when they will not run on the loop, and must not touch GTK in
// that case.
void App::post_main(std::function<void(bool run)> job) { impl_->queue.post(std::move(job)); }
bool App::is_main_thread() const { return impl_->on_main(); }

}  // namespace halvo::platform::shell
