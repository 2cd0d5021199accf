// Building and destroying windows: the GtkWindow, its web view with the bridge scripts, the
// signal handlers, and the rule that the last window with a taskbar entry ends the loop.
#include <cmath>

#include <fmt/format.h>

#include "app_core.hpp"
#include "bridge_scripts.hpp"
#include "halvo/rt/saturate.hpp"

namespace halvo::platform::shell::gtk {

namespace {

// Returning TRUE stops GTK's default delete handling, so a close always passes through
// request_close and its close_requested event. A window that is gone or already destroyed gets
// FALSE, leaving default handling to GTK.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto w = window_of(data);
  if (!w || w->destroyed) return FALSE;
  request_close(w);
  return TRUE;  // request_close destroyed the window itself when the close went ahead
}

void on_view_close(WebKitWebView*, gpointer data) {
  // The engine closes the view (automation ends its session): the window goes.
  auto w = window_of(data);
  if (w && !w->destroyed) destroy_window(*w);
}

// Ends the application with code 0 once no live window without skip_taskbar remains, so
// taskbar-less windows alone never keep it running. It does nothing once an exit was requested or
// the loop ended, so teardown does not trigger a second exit.
void check_exit_rule(AppCore& app) {
  if (app.loop_ended || app.exit_requested) return;
  bool any = std::any_of(app.windows.begin(), app.windows.end(),
                         [](const auto& w) { return !w->destroyed && !w->options.skip_taskbar; });
  if (!any) app.owner->exit(0);
}

}  // namespace

// Signal data is a heap-allocated weak_ptr, so a callback arriving after the core is freed gets
// null instead of a dangling pointer. free_weak, shaped as a closure destroy notify, deletes that
// weak_ptr.
std::shared_ptr<WindowCore> window_of(gpointer data) { return static_cast<std::weak_ptr<WindowCore>*>(data)->lock(); }
void free_weak(gpointer data, GClosure*) { delete static_cast<std::weak_ptr<WindowCore>*>(data); }

// Setting destroyed first makes re-entrant calls from GTK signals during teardown return at once.
void destroy_window(WindowCore& w) {
  if (w.destroyed) return;
  w.destroyed = true;
  unwatch_page(w);
  // A fresh coalescer drops whatever the old one still held.
  w.events = std::make_unique<EventCoalescer>();
  w.listening.clear();
  GtkWidget* widget = GTK_WIDGET(w.window);
  // window and view are nulled before the widget is destroyed.
  w.window = nullptr;
  w.view = nullptr;
  AppCore& app = *w.app;
  WindowEvent ev{WindowEvent::Kind::destroyed, w.options.label};
  gtk_widget_destroy(widget);
  // The destroyed event is sent while the core is still in app.windows, since that entry is the
  // shared owner the handle is made from. The entry is removed and the exit rule checked only
  // after that.
  for (auto& p : app.windows)
    if (p.get() == &w && app.window_events) app.window_events(handle_of(p), ev);
  app.windows.erase(std::remove_if(app.windows.begin(), app.windows.end(), [&](const auto& p) { return p.get() == &w; }),
                    app.windows.end());
  check_exit_rule(app);
}

// Refuses an empty or duplicate label before any GTK object is created. app_pages is fixed from
// the initial URL and later governs which URLs navigate accepts.
Result<std::shared_ptr<WindowCore>> build_window(AppCore& app, const WindowOptions& o, bool automation_view) {
  if (o.label.empty()) return Error{"a window needs a label"};
  if (app.find(o.label)) return Error{fmt::format("a window with the label `{}` already exists", o.label)};
  auto w = std::make_shared<WindowCore>();
  w->app = &app;
  w->options = o;
  w->app_pages = is_app_url(o.url);
  w->last_app_url = o.url;
  w->page_url = o.url;

  GtkWidget* win = gtk_window_new(o.kind == WindowKind::popup ? GTK_WINDOW_POPUP : GTK_WINDOW_TOPLEVEL);
  w->window = GTK_WINDOW(win);
  gtk_window_set_title(w->window, o.title.c_str());
  // Same rounding and clamping as set_size: the logical size is rounded, saturated and at least 1.
  gtk_window_set_default_size(w->window, std::max(1, rt::saturating_cast<int>(std::round(o.inner_size.width))),
                              std::max(1, rt::saturating_cast<int>(std::round(o.inner_size.height))));
  gtk_window_set_resizable(w->window, o.resizable);
  gtk_window_set_decorated(w->window, o.decorated);
  gtk_window_set_skip_taskbar_hint(w->window, o.skip_taskbar);
  gtk_window_set_skip_pager_hint(w->window, o.skip_taskbar);
  gtk_window_set_keep_above(w->window, o.always_on_top);
  gtk_window_set_accept_focus(w->window, o.focusable);
  // Only a window that both skips the taskbar and stays on top gets the utility type hint.
  if (o.skip_taskbar && o.always_on_top) gtk_window_set_type_hint(w->window, GDK_WINDOW_TYPE_HINT_UTILITY);
  // An explicit position is passed unscaled and takes precedence over centering.
  if (o.position) gtk_window_move(w->window, rt::saturating_cast<int>(o.position->x), rt::saturating_cast<int>(o.position->y));
  else if (o.center) gtk_window_set_position(w->window, GTK_WIN_POS_CENTER);
  // Pointer motion and button events are enabled for the press and drag handlers connected below.
  gtk_widget_add_events(win, GDK_POINTER_MOTION_MASK | GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK);
  if (o.transparent) {
    gtk_widget_set_app_paintable(win, TRUE);
    // The RGBA visual is applied only if the screen offers one; otherwise the window keeps its
    // default visual.
    if (GdkVisual* v = gdk_screen_get_rgba_visual(gtk_widget_get_screen(win))) gtk_widget_set_visual(win, v);
  }

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, MESSAGE_HANDLER, BRIDGE_WORLD);
  // Every script is injected at document start into the top frame only. Scripts given a world name
  // go into that isolated world, and the rest run in the page's own world.
  auto add_script = [ucm](const char* source, const char* world) {
    WebKitUserScript* s =
        world ? webkit_user_script_new_for_world(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world, nullptr, nullptr)
              : webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, s);
    webkit_user_script_unref(s);
  };
  // The bridge script is added first, in its own world. It is followed by the page API and then
  // the window's init script, if any.
  add_script(ISOLATED_BRIDGE, BRIDGE_WORLD);
  add_script(PAGE_API, nullptr);
  if (!o.init_script.empty()) add_script(o.init_script.c_str(), nullptr);

  // The view is marked as controlled by automation only when automation is enabled and this is
  // either the automation view or the context's main window.
  w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", app.web_context, "user-content-manager",
                                         ucm, "is-controlled-by-automation",
                                         app.options.automation && (automation_view || o.label == app.context.main_window) ? TRUE : FALSE,
                                         nullptr));
  // The view was given the content manager at construction, so dropping this reference leaves it
  // alive for the connections below.
  g_object_unref(ucm);
  set_view_settings(webkit_web_view_get_settings(w->view), app.options);
  if (o.transparent) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(w->view, &clear);
  }
  // App-page windows hold the view inside whatever attach_frames returns; other windows hold the
  // view directly.
  gtk_container_add(GTK_CONTAINER(win), w->app_pages ? attach_frames(w) : GTK_WIDGET(w->view));
  gtk_widget_show(GTK_WIDGET(w->view));

  connect(ucm, "script-message-with-reply-received::halvo", on_bridge_message, w);
  connect(w->view, "decide-policy", on_decide_policy, w);
  connect(w->view, "load-changed", on_load_changed, w);
  connect(w->view, "button-press-event", on_button_press, w);
  connect(w->view, "button-release-event", on_button_release, w);
  connect(w->view, "close", on_view_close, w);
  connect(win, "button-release-event", on_button_release, w);
  connect(win, "motion-notify-event", on_motion, w);
  connect(win, "configure-event", on_configure, w);
  connect(win, "map", on_map, w);
  connect(win, "delete-event", on_delete, w);
  watch_page(w);

  gtk_window_set_application(w->window, app.gtk_app);
  // Realizing before the load gives the window a GdkWindow, which the handle's position, state and
  // input-shape code looks up. The core joins app.windows before the first page load starts.
  gtk_widget_realize(win);
  app.windows.push_back(w);
  webkit_web_view_load_uri(w->view, o.url.c_str());
  if (o.visible) gtk_widget_show(win);
  return w;
}

}  // namespace halvo::platform::shell::gtk
