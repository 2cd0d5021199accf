// Frames apart: every skin preview that an app page marks is a web view of its own, laid over
// the page's view where the page says, drawing only what the page shows of it and passing
// every click to the page. Views live in a web context of their own, so none shares a process
// with the page: a preview that loops, grows without bound or crashes takes only itself down.
// Views of one address share their process. A view that stops answering is ended; an ended
// view stays stopped, and the page's element says so, until the page marks a new element.
#include <map>

#include <fmt/format.h>

#include "app_core.hpp"
#include "bridge_scripts.hpp"
#include "frames_script.hpp"
#include "halvo/platform/shell/frames.hpp"
#include "halvo/rt/log.hpp"

namespace halvo::platform::shell::gtk {

namespace {

constexpr std::string_view FRAMES_LOG_TARGET = "halvo_shell::frames";
constexpr const char* PING_WORLD = "halvo-frame-ping";
constexpr guint PING_SECONDS = 1;
// A view whose process has not run a trivial script for this long, or that the engine has
// called unresponsive for as long, is taken as hung. The engine's own verdict comes after 3 s,
// and on a loaded machine also for a page that is only slow to start; a busy machine can hold
// a healthy page's thread for seconds.
constexpr gint64 HANG_MICROS = 10 * G_USEC_PER_SEC;
// Until its page has answered once, a view is starting, which on a loaded machine can take
// long: only a page that never answers in this time is taken as hung.
constexpr gint64 START_MICROS = 30 * G_USEC_PER_SEC;
// What a preview's process may use before the engine ends it (MiB), checked every 2 s. A page
// that never yields is ended by the ping instead: the engine's check runs on its busy thread.
constexpr guint MEMORY_LIMIT_MIB = 1024;

struct FrameView {
  std::string id, url;
  std::string home;  // the address as the engine spells it once asked to load `url`
  WebKitWebView* view = nullptr;  // a reference of ours while it lives
  bool stopped = false;
  bool pinging = false;  // from its first committed load on
  gint64 ping_sent = 0;  // of the unanswered ping, 0 when none
  bool answered = false;  // its page has answered a ping
  gint64 unresponsive_since = 0;  // since the engine called its process unresponsive, 0 when not
  std::uint64_t ping_seq = 0;
};

}  // namespace

struct FrameHost : std::enable_shared_from_this<FrameHost> {
  std::weak_ptr<WindowCore> window;
  GtkOverlay* overlay = nullptr;
  GtkFixed* layer = nullptr;
  WebKitWebContext* context = nullptr;
  std::map<std::string, std::unique_ptr<FrameView>> frames;
  guint ping_source = 0;

  ~FrameHost() { close(); }
  void close() {
    if (ping_source) g_source_remove(ping_source);
    ping_source = 0;
    for (auto& [id, f] : frames) release(*f);
    frames.clear();
    if (context) g_object_unref(context);
    context = nullptr;
  }
  void release(FrameView& f) {
    if (!f.view) return;
    g_signal_handlers_disconnect_matched(f.view, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, &f);
    if (layer && gtk_widget_get_parent(GTK_WIDGET(f.view))) gtk_widget_destroy(GTK_WIDGET(f.view));
    g_object_unref(f.view);
    f.view = nullptr;
  }
};

namespace {

struct PingCtx {
  std::weak_ptr<FrameHost> host;
  std::string id;
  std::uint64_t seq;
};

void tell_page(FrameHost& host, const std::string& id, const char* state) {
  auto w = host.window.lock();
  if (!w || w->destroyed || !w->view) return;
  call_page_function(w->view, "return window.__halvoFrameState(id, state);", {{"id", id.c_str()}, {"state", state}}, nullptr,
                     nullptr);
}

void stop(FrameHost& host, FrameView& f, const std::string& reason, bool end_process) {
  if (f.stopped) return;
  f.stopped = true;
  rt::log_warn(FRAMES_LOG_TARGET, "skin preview {} stopped: {}", f.url, reason);
  tell_page(host, f.id, "stopped");
  if (f.view && end_process) webkit_web_view_terminate_web_process(f.view);
  host.release(f);
}

// The signals of a view carry its FrameView; the host finds it again by the window.
FrameHost* host_from(WebKitWebView* view) {
  return static_cast<FrameHost*>(g_object_get_data(G_OBJECT(view), "halvo-frame-host"));
}

void on_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
  FrameHost* host = host_from(view);
  if (!host) return;
  const char* why = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "its process used too much memory"
                    : reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API ? "its process was ended"
                                                                      : "its process crashed";
  stop(*host, *static_cast<FrameView*>(data), why, false);
}

void on_responsive(GObject* view, GParamSpec*, gpointer data) {
  auto& f = *static_cast<FrameView*>(data);
  f.unresponsive_since = webkit_web_view_get_is_web_process_responsive(WEBKIT_WEB_VIEW(view)) ? 0 : g_get_monotonic_time();
}

gboolean on_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  FrameHost* host = host_from(view);
  auto w = host ? host->window.lock() : nullptr;
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || !w) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // Frames and the top level look alike here: pages of the frame origins pass, the top level
  // is held to its own address when the load starts.
  const auto& origins = w->app->context.frame_origins;
  bool allowed = uri == "about:blank" || uri == "about:srcdoc" ||
                 std::any_of(origins.begin(), origins.end(), [&](const UrlPattern& p) { return p.matches(uri); });
  if (allowed) return FALSE;
  rt::log_debug(FRAMES_LOG_TARGET, "navigation refused in a skin preview: {}", uri);
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

void on_load(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto& f = *static_cast<FrameView*>(data);
  const char* uri = webkit_web_view_get_uri(view);
  if ((event == WEBKIT_LOAD_STARTED || event == WEBKIT_LOAD_COMMITTED) && (!uri || f.home != uri)) {
    // Stopped as it starts, the page it tried to leave stays; one that got as far as its commit
    // is replaced by the preview again.
    rt::log_debug(FRAMES_LOG_TARGET, "a skin preview tried to leave {} for {}", f.url, uri ? uri : "");
    webkit_web_view_stop_loading(view);
    if (event == WEBKIT_LOAD_COMMITTED) webkit_web_view_load_uri(view, f.home.c_str());
    return;
  }
  if (event == WEBKIT_LOAD_COMMITTED) f.pinging = true;
}

void on_ping(GObject* source, GAsyncResult* res, gpointer data) {
  std::unique_ptr<PingCtx> ctx(static_cast<PingCtx*>(data));
  GError* err = nullptr;
  if (JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), res, &err)) g_object_unref(v);
  if (err) g_error_free(err);  // an answer all the same: the process ran it or refused it
  auto host = ctx->host.lock();
  if (!host) return;
  auto it = host->frames.find(ctx->id);
  if (it != host->frames.end() && it->second->ping_seq == ctx->seq) {
    it->second->ping_sent = 0;
    it->second->answered = true;
  }
}

gboolean on_ping_tick(gpointer data) {
  auto host = static_cast<std::weak_ptr<FrameHost>*>(data)->lock();
  if (!host) return G_SOURCE_REMOVE;
  gint64 now = g_get_monotonic_time();
  for (auto& [id, fp] : host->frames) {
    FrameView& f = *fp;
    if (f.stopped || !f.view) continue;
    if (f.answered && f.unresponsive_since != 0 && now - f.unresponsive_since > HANG_MICROS) {
      stop(*host, f, "its process stopped answering", true);
      continue;
    }
    if (!f.pinging) continue;
    if (f.ping_sent != 0) {
      gint64 limit = f.answered ? HANG_MICROS : START_MICROS;
      if (now - f.ping_sent > limit) stop(*host, f, fmt::format("its page did not answer for {} s", limit / G_USEC_PER_SEC), true);
      continue;
    }
    f.ping_sent = now;
    ++f.ping_seq;
    webkit_web_view_evaluate_javascript(f.view, "0", -1, PING_WORLD, nullptr, nullptr, on_ping, new PingCtx{host, f.id, f.ping_seq});
  }
  return G_SOURCE_CONTINUE;
}

WebKitWebContext* context_of(FrameHost& host, AppCore& app) {
  if (host.context) return host.context;
  WebKitMemoryPressureSettings* memory = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(memory, MEMORY_LIMIT_MIB);
  webkit_memory_pressure_settings_set_kill_threshold(memory, 1.0);
  webkit_memory_pressure_settings_set_poll_interval(memory, 2.0);
  // The app's data manager: previews keep what their pages store where the app's frames did.
  host.context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager",
                                                 webkit_web_context_get_website_data_manager(app.web_context),
                                                 "memory-pressure-settings", memory, nullptr));
  webkit_memory_pressure_settings_free(memory);
  return host.context;
}

void create_view(FrameHost& host, AppCore& app, FrameView& f) {
  WebKitWebView* related = nullptr;
  for (auto& [id, other] : host.frames)
    if (other.get() != &f && other->url == f.url && other->view && !other->stopped) related = other->view;
  // No message handler and no script of ours: the page in it reaches nothing of the app.
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  WebKitSettings* settings = webkit_settings_new();
  set_view_settings(settings, app.options);
  GObject* obj = related ? G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "user-content-manager", ucm,
                                                 "settings", settings, nullptr))
                         : G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_of(host, app),
                                                 "user-content-manager", ucm, "settings", settings, nullptr));
  g_object_unref(ucm);
  g_object_unref(settings);
  f.view = WEBKIT_WEB_VIEW(g_object_ref_sink(obj));
  g_object_set_data(obj, "halvo-frame-host", &host);
  GdkRGBA black{0, 0, 0, 1};
  webkit_web_view_set_background_color(f.view, &black);
  gtk_widget_set_can_focus(GTK_WIDGET(f.view), FALSE);
  g_signal_connect(f.view, "web-process-terminated", G_CALLBACK(on_terminated), &f);
  g_signal_connect(f.view, "notify::is-web-process-responsive", G_CALLBACK(on_responsive), &f);
  g_signal_connect(f.view, "decide-policy", G_CALLBACK(on_policy), &f);
  g_signal_connect(f.view, "load-changed", G_CALLBACK(on_load), &f);
  gtk_fixed_put(host.layer, GTK_WIDGET(f.view), 0, 0);
  webkit_web_view_load_uri(f.view, f.url.c_str());
  const char* home = webkit_web_view_get_uri(f.view);
  f.home = home ? home : f.url;
}

// The view at its box, drawing only its visible parts and taking no input at all.
void place(FrameView& f, const FrameReport& r, GtkFixed* layer) {
  GtkWidget* widget = GTK_WIDGET(f.view);
  auto parts = visible_parts(r);
  if (parts.empty()) {
    gtk_widget_hide(widget);
    return;
  }
  gtk_fixed_move(layer, widget, r.box.x, r.box.y);
  gtk_widget_set_size_request(widget, r.box.width, r.box.height);
  if (webkit_web_view_get_zoom_level(f.view) != r.zoom) webkit_web_view_set_zoom_level(f.view, r.zoom);
  gtk_widget_show(widget);
  if (!gtk_widget_get_realized(widget)) gtk_widget_realize(widget);
  GdkWindow* g = gtk_widget_get_window(widget);
  if (!g) return;
  cairo_region_t* shape = cairo_region_create();
  for (const FrameRect& p : parts) {
    cairo_rectangle_int_t c{p.x, p.y, p.width, p.height};
    cairo_region_union_rectangle(shape, &c);
  }
  gdk_window_shape_combine_region(g, shape, 0, 0);
  cairo_region_destroy(shape);
  cairo_region_t* none = cairo_region_create();
  gdk_window_input_shape_combine_region(g, none, 0, 0);
  cairo_region_destroy(none);
}

void apply(FrameHost& host, AppCore& app, std::vector<FrameReport> reports) {
  std::map<std::string, std::unique_ptr<FrameView>> kept;
  for (FrameReport& r : reports) {
    auto it = host.frames.find(r.id);
    std::unique_ptr<FrameView> f;
    if (it != host.frames.end() && it->second->url == r.url) {
      f = std::move(it->second);
      host.frames.erase(it);
    } else {
      f = std::make_unique<FrameView>();
      f->id = r.id;
      f->url = r.url;
    }
    kept.emplace(r.id, std::move(f));
  }
  for (auto& [id, gone] : host.frames) host.release(*gone);
  host.frames = std::move(kept);
  for (FrameReport& r : reports) {
    FrameView& f = *host.frames.at(r.id);
    if (f.stopped) continue;
    if (!f.view) create_view(host, app, f);
    place(f, r, host.layer);
  }
  if (!host.frames.empty() && host.ping_source == 0) {
    host.ping_source = g_timeout_add_seconds_full(G_PRIORITY_DEFAULT, PING_SECONDS, on_ping_tick,
                                                  new std::weak_ptr<FrameHost>(host.weak_from_this()),
                                                  [](gpointer p) { delete static_cast<std::weak_ptr<FrameHost>*>(p); });
  } else if (host.frames.empty() && host.ping_source != 0) {
    g_source_remove(host.ping_source);
    host.ping_source = 0;
  }
}

gboolean on_report(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto w = window_of(data);
  JSCValue* none = jsc_value_new_null(jsc_value_get_context(value));
  webkit_script_message_reply_return_value(reply, none);
  g_object_unref(none);
  // Only the app's own page in this window places frames.
  if (!w || w->destroyed || !w->frames || !is_app_url(w->committed_url) || !jsc_value_is_string(value)) return TRUE;
  char* raw = jsc_value_to_string(value);
  auto reports = read_frame_report(raw ? raw : "", w->app->context.frame_origins);
  g_free(raw);
  if (!reports.ok()) {
    rt::log_warn(FRAMES_LOG_TARGET, "{}", reports.error());
    return TRUE;
  }
  apply(*w->frames, *w->app, std::move(reports.value()));
  return TRUE;
}

void on_page_load(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  // A new document: the old one's frames go with it.
  auto w = window_of(data);
  if (w && w->frames && event == WEBKIT_LOAD_COMMITTED) apply(*w->frames, *w->app, {});
}


}  // namespace

GtkWidget* attach_frames(const std::shared_ptr<WindowCore>& w) {
  auto host = std::make_shared<FrameHost>();
  host->window = w;
  w->frames = host;
  host->overlay = GTK_OVERLAY(gtk_overlay_new());
  gtk_container_add(GTK_CONTAINER(host->overlay), GTK_WIDGET(w->view));
  host->layer = GTK_FIXED(gtk_fixed_new());
  gtk_widget_set_halign(GTK_WIDGET(host->layer), GTK_ALIGN_FILL);
  gtk_widget_set_valign(GTK_WIDGET(host->layer), GTK_ALIGN_FILL);
  gtk_overlay_add_overlay(host->overlay, GTK_WIDGET(host->layer));
  gtk_overlay_set_overlay_pass_through(host->overlay, GTK_WIDGET(host->layer), TRUE);
  gtk_widget_show(GTK_WIDGET(host->layer));
  gtk_widget_show(GTK_WIDGET(host->overlay));
  // The views die with the window's widgets; what the host holds goes with them.
  g_signal_connect_swapped(host->overlay, "destroy", G_CALLBACK(+[](gpointer p) {
                             auto* weak = static_cast<std::weak_ptr<FrameHost>*>(p);
                             if (auto h = weak->lock()) {
                               h->layer = nullptr;
                               h->close();
                             }
                             delete weak;
                           }),
                           new std::weak_ptr<FrameHost>(host));

  WebKitUserContentManager* ucm = webkit_web_view_get_user_content_manager(w->view);
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, FRAMES_HANDLER, BRIDGE_WORLD);
  for (auto [source, world] : {std::pair{FRAMES_SCRIPT, BRIDGE_WORLD}, std::pair{FRAMES_FLAG, static_cast<const char*>(nullptr)}}) {
    WebKitUserScript* s = world ? webkit_user_script_new_for_world(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world, nullptr, nullptr)
                                : webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, s);
    webkit_user_script_unref(s);
  }
  connect(ucm, "script-message-with-reply-received::halvoFrames", on_report, w);
  connect(w->view, "load-changed", on_page_load, w);
  return GTK_WIDGET(host->overlay);
}

}  // namespace halvo::platform::shell::gtk
