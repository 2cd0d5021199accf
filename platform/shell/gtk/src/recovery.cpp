// A window's page as a part that fails: when its web process ends (crash, memory limit, killed)
// or its page stops answering, the window loads its page again in a new process; a page that
// keeps failing is given up, and a window of the app's own pages then shows the stopped page.
#include <fmt/format.h>

#include "app_core.hpp"
#include "bridge_scripts.hpp"
#include "halvo/rt/log.hpp"

namespace halvo::platform::shell::gtk {

namespace {

constexpr guint PROBE_INTERVAL_SECS = 2;

struct ProbeCtx {
  std::weak_ptr<WindowCore> window;
  std::uint64_t seq;
};

void on_probe_answer(GObject* source, GAsyncResult* res, gpointer data) {
  std::unique_ptr<ProbeCtx> ctx(static_cast<ProbeCtx*>(data));
  GError* err = nullptr;
  // An error answers too: the process is alive, only the page could not run the probe.
  if (JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), res, &err)) g_object_unref(v);
  if (err) g_error_free(err);
  auto w = ctx->window.lock();
  if (w && !w->destroyed && ctx->seq == w->probe_seq) w->watch.answered();
}

gboolean on_watch_tick(gpointer data) {
  auto w = window_of(data);
  if (!w || w->destroyed) return G_SOURCE_REMOVE;
  const rt::Instant now = rt::mono_now();
  if (w->watch.hung(now)) {
    if (!w->ending_hung) {
      w->ending_hung = true;
      webkit_web_view_terminate_web_process(w->view);
    }
  } else if (w->watch.probe_due(now)) {
    webkit_web_view_evaluate_javascript(w->view, "true", -1, BRIDGE_WORLD, nullptr, nullptr, on_probe_answer,
                                        new ProbeCtx{w, ++w->probe_seq});
  }
  return G_SOURCE_CONTINUE;
}

void on_responsive_changed(GObject*, GParamSpec*, gpointer data) {
  auto w = window_of(data);
  if (!w || w->destroyed) return;
  w->watch.engine_responsive(webkit_web_view_get_is_web_process_responsive(w->view) != 0, rt::mono_now());
}

const char* reason_text(const WindowCore& w, WebKitWebProcessTerminationReason reason) {
  if (w.ending_hung) return "its page stopped answering and its web process was ended";
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED: return "its web process crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT: return "its web process went over its memory limit";
    default: return "its web process was ended";
  }
}

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto w = window_of(data);
  if (!w || w->destroyed) return;
  const std::string why = reason_text(*w, reason);
  w->ending_hung = false;
  // The page is gone with its listeners: answers and events meant for it are dropped.
  ++w->generation;
  w->listening.clear();
  w->events = std::make_unique<EventCoalescer>();
  w->watch.reset();
  const std::string& label = w->options.label;
  switch (w->recovery.failed(rt::mono_now())) {
    case PageRecovery::Action::reload:
      rt::log_warn(SHELL_LOG_TARGET, "window {}: {}; loading its page again", label, why);
      webkit_web_view_load_uri(view, w->page_url.c_str());
      break;
    case PageRecovery::Action::give_up:
      rt::log_error(SHELL_LOG_TARGET, "window {}: {}; its page failed {} times within {} s and is not loaded again", label,
                    why, PageRecovery::LOOP_FAILURES, PageRecovery::LOOP_WINDOW.count());
      webkit_web_view_load_uri(view, w->app_pages ? stopped_page_url().c_str() : "about:blank");
      break;
    case PageRecovery::Action::stay_down: break;
  }
}

}  // namespace

const std::string& stopped_page_url() {
  static const std::string url = std::string(APP_ORIGIN) + std::string(STOPPED_PAGE_PATH);
  return url;
}

std::string stopped_page_html(const AppCore& app) {
  std::string page;
  for (const auto& o : app.context.windows)
    if (o.label == app.context.main_window) page = o.url;
  // The address is the application's own constant, but it still goes in as an attribute value.
  // The button has the focus, so Return reloads too.
  std::string href;
  for (char c : page) {
    switch (c) {
      case '&': href += "&amp;"; break;
      case '"': href += "&quot;"; break;
      case '<': href += "&lt;"; break;
      case '>': href += "&gt;"; break;
      default: href += c;
    }
  }
  return fmt::format(R"HTML(<!doctype html><html><head><meta charset="utf-8"><title>{0}</title><style>
html,body{{margin:0;height:100%;background:#0e0e0e;color:#e8e8e8;font:15px/1.5 sans-serif}}
main{{height:100%;display:flex;flex-direction:column;align-items:center;justify-content:center;gap:12px;text-align:center;padding:0 24px}}
h1{{margin:0;font-size:20px}}p{{margin:0;max-width:460px;color:#a0a0a0}}
button{{margin-top:8px;padding:8px 20px;border:0;border-radius:6px;background:#2a2a2a;color:#e8e8e8;font:inherit;cursor:pointer}}
button:hover,button:focus{{background:#3a3a3a;outline:2px solid #5a5a5a}}
</style></head><body><main><h1>The interface stopped</h1>
<p>Its page failed {2} times within a minute, so {0} stopped loading it again. Everything else keeps running.</p>
<button id="reload" autofocus data-page="{1}" onclick="location.replace(this.dataset.page)">Reload the interface</button>
</main></body></html>)HTML",
                     app.context.identity.product_name, href, PageRecovery::LOOP_FAILURES);
}

void watch_page(const std::shared_ptr<WindowCore>& w) {
  connect(w->view, "web-process-terminated", on_web_process_terminated, w);
  connect(w->view, "notify::is-web-process-responsive", on_responsive_changed, w);
  w->watch_source = g_timeout_add_seconds_full(G_PRIORITY_DEFAULT, PROBE_INTERVAL_SECS, on_watch_tick,
                                               new std::weak_ptr<WindowCore>(w),
                                               [](gpointer p) { free_weak(p, nullptr); });
}

void unwatch_page(WindowCore& w) {
  if (w.watch_source) g_source_remove(w.watch_source);
  w.watch_source = 0;
}

}  // namespace halvo::platform::shell::gtk
