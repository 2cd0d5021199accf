// The App: start-up (icon, web context, the context's windows, the setup hook), automation
// for WebKitWebDriver, the event loop and its end, and the AppHandle calls.
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "app_core.hpp"
#include "halvo/platform/shell/builtin_operations.hpp"
#include "halvo/rt/utf8.hpp"

namespace halvo::platform::shell::gtk {

namespace {

// The engine starts its processes on this thread, and each takes every descriptor that lacks
// close-on-exec. Ours have it from creation, but the engine itself keeps some without it (its
// random device, its memory monitor's /proc and cgroup files, opened on its own threads). Every
// start happens inside a dispatch of this loop, so before each dispatch every descriptor above
// the standard three is marked, in one call; the engine's hand-over ends live only within the
// dispatch that starts a process.
gboolean mark_prepare(GSource*, gint* timeout) {
  *timeout = -1;
  return FALSE;
}
gboolean mark_check(GSource*) {
  constexpr unsigned CLOEXEC = 1u << 2;  // CLOSE_RANGE_CLOEXEC
  (void)::syscall(SYS_close_range, 3u, ~0u, CLOEXEC);
  return FALSE;
}
gboolean mark_dispatch(GSource*, GSourceFunc, gpointer) { return G_SOURCE_CONTINUE; }
GSourceFuncs mark_funcs = {mark_prepare, mark_check, mark_dispatch, nullptr, nullptr, nullptr};

GtkWidget* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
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
  std::sscanf(app->context.identity.version.c_str(), "%u.%u.%u", &major, &minor, &micro);
  webkit_application_info_set_version(info, static_cast<guint64>(major), static_cast<guint64>(minor), static_cast<guint64>(micro));
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), app);
}

void start(AppCore& app) {
  if (app.started) return;
  app.started = true;
  g_application_hold(G_APPLICATION(app.gtk_app));

  const Icon& icon = app.context.default_window_icon;
  if (!icon.rgba.empty()) {
    GBytes* b = g_bytes_new(icon.rgba.data(), icon.rgba.size());
    GdkPixbuf* pb = gdk_pixbuf_new_from_bytes(b, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                              static_cast<int>(icon.height), static_cast<int>(icon.width * 4));
    gtk_window_set_default_icon(pb);
    g_object_unref(pb);
    g_bytes_unref(b);
  }

  // Every view shares one context, so what a page stores is kept in the folders the
  // application chose (a null folder is the engine's default).
  const WebStorage& ws = app.context.web_storage;
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", ws.data_dir.empty() ? nullptr : ws.data_dir.c_str(), "base-cache-directory",
      ws.cache_dir.empty() ? nullptr : ws.cache_dir.c_str(), nullptr);
  app.web_context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_register_uri_scheme(app.web_context, std::string(APP_SCHEME).c_str(), on_scheme_request, &app, nullptr);
  WebKitSecurityManager* sm = webkit_web_context_get_security_manager(app.web_context);
  webkit_security_manager_register_uri_scheme_as_secure(sm, std::string(APP_SCHEME).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, std::string(APP_SCHEME).c_str());
  if (app.options.automation) {
    webkit_web_context_set_automation_allowed(app.web_context, TRUE);
    g_signal_connect(app.web_context, "automation-started", G_CALLBACK(on_automation_started), &app);
  }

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

int on_command_line(GApplication* gapp, GApplicationCommandLine*, gpointer) {
  g_application_activate(gapp);
  return 0;
}

}  // namespace

}  // namespace halvo::platform::shell::gtk

namespace halvo::platform::shell {

struct App::Impl : gtk::AppCore {};

void prepare_web_engine_environment() {
  // Every collection of the pages' script heaps is a full one. The pages allocate steadily (the
  // live history is rebuilt for every value) and keep a few megabytes. The engine's young
  // collections each moved part of what was in flight at that moment to the old generation,
  // where it stayed until a full collection tens of megabytes later: the dashboard's process
  // grew by 50 to 190 MB an hour. A full collection of such a heap takes a few milliseconds.
  setenv(GENERATIONAL_GC_VARIABLE, "0", /*overwrite=*/0);
}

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

App::App(AppContext context, rt::Runtime& runtime, AppOptions options) : AppHandle(context.grants), impl_(std::make_unique<Impl>()) {
  impl_->owner = this;
  impl_->context = std::move(context);
  impl_->runtime = &runtime;
  impl_->options = options;
  impl_->main_thread = std::this_thread::get_id();
  // GDK keeps the list it is given and never frees the one before: set it once per process.
  static std::once_flag x11_only;
  std::call_once(x11_only, [] { gdk_set_allowed_backends("x11"); });
  impl_->gtk_app = gtk_application_new(impl_->context.identity.identifier.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
  g_signal_connect(impl_->gtk_app, "activate", G_CALLBACK(gtk::on_activate), impl_.get());
  g_signal_connect(impl_->gtk_app, "command-line", G_CALLBACK(gtk::on_command_line), impl_.get());
  add_builtin_operations(*this);
}

App::~App() {
  impl_->queue.close();
  for (auto& w : impl_->windows) {
    gtk::unwatch_page(*w);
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
  std::string arg0 = rt::ascii_lower(impl_->context.identity.product_name);
  if (arg0.empty()) arg0 = "app";
  char* argv[] = {arg0.data(), nullptr};
  GSource* marker = g_source_new(&gtk::mark_funcs, sizeof(GSource));
  g_source_attach(marker, nullptr);
  g_application_run(G_APPLICATION(impl_->gtk_app), 1, argv);
  g_source_destroy(marker);
  g_source_unref(marker);
  impl_->loop_ended = true;
  int status = impl_->exit_status.load();
  if (impl_->on_exit) impl_->on_exit(status);
  // Waiters on the main thread fail from here on, so the runtime can be stopped safely.
  impl_->queue.close();
  for (auto& w : impl_->windows) {
    gtk::unwatch_page(*w);
    if (!w->destroyed && w->window) gtk_widget_destroy(GTK_WIDGET(w->window));
    w->destroyed = true;
  }
  impl_->windows.clear();
  return status;
}

void App::exit(int status) {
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

WindowPtr App::window(std::string_view label) {
  std::string l(label);
  Impl* impl = impl_.get();
  auto r = gtk::on_main_sync<Result<WindowPtr>>(*impl_, [impl, l]() -> Result<WindowPtr> {
    auto w = impl->find(l);
    if (!w) return Error{"no such window"};
    return gtk::handle_of(w);
  });
  return r.ok() ? r.value() : nullptr;
}

std::vector<WindowPtr> App::windows() {
  Impl* impl = impl_.get();
  auto r = gtk::on_main_sync<Result<std::vector<WindowPtr>>>(*impl_, [impl]() -> Result<std::vector<WindowPtr>> {
    std::vector<WindowPtr> out;
    for (auto& w : impl->windows)
      if (!w->destroyed) out.push_back(gtk::handle_of(w));
    return out;
  });
  return r.ok() ? r.value() : std::vector<WindowPtr>{};
}

Result<WindowPtr> App::create_window(const WindowOptions& options) {
  Impl* impl = impl_.get();
  return gtk::on_main_sync<Result<WindowPtr>>(*impl_, [impl, options]() -> Result<WindowPtr> {
    if (!impl->started) return Error{"the window system is not ready"};
    auto w = gtk::build_window(*impl, options);
    if (!w.ok()) return Error{w.error()};
    return gtk::handle_of(w.value());
  });
}

void App::on_window_event(WindowEventHandler handler) { impl_->window_events = std::move(handler); }

void App::emit(std::string_view event, std::string payload_json) {
  Impl* impl = impl_.get();
  post_main([impl, e = std::string(event), p = std::move(payload_json)](bool run) {
    if (!run) return;
    for (auto w : impl->windows)
      if (!w->destroyed) gtk::push_event(w, e, p);
  });
}

void App::emit_to(std::string_view label, std::string_view event, std::string payload_json) {
  Impl* impl = impl_.get();
  post_main([impl, l = std::string(label), e = std::string(event), p = std::move(payload_json)](bool run) {
    if (!run) return;
    if (auto w = impl->find(l)) gtk::push_event(w, e, p);
  });
}

void App::count_listener(std::string_view label, std::string_view event, int delta) {
  if (auto w = impl_->find(label)) {
    int& n = w->listening[std::string(event)];
    n = std::max(0, n + delta);
  }
}

void App::post_main(std::function<void(bool run)> job) { impl_->queue.post(std::move(job)); }
bool App::is_main_thread() const { return impl_->on_main(); }

}  // namespace halvo::platform::shell
