#pragma once
// The GTK side of the application and of each window, touched on the main thread only, and the
// functions the backend's files share. One file per concern: window_handle (the Window
// interface), bridge (page calls and events to pages), navigation (what a window may load),
// input (the last press, resize edges, the popup drag), scheme (the app's own pages), windows
// (building and destroying them), app (start-up, automation, the App class).
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "main_queue.hpp"
#include "halvo/platform/shell/app.hpp"
#include "halvo/platform/shell/events.hpp"
#include "halvo/platform/shell/page_recovery.hpp"
#include "halvo/platform/shell/window.hpp"

namespace halvo::platform::shell::gtk {

inline constexpr std::string_view SHELL_LOG_TARGET = "halvo_shell::app";
inline constexpr const char* RESIZED_EVENT = "halvo:window-resized";
// The page a window of the app's own pages shows once it stopped reloading a failing page.
inline constexpr std::string_view STOPPED_PAGE_PATH = "/.halvo/stopped";

struct AppCore;
struct FrameHost;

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
  std::string page_url;       // what the window was last asked to show: loaded again after a failure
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
  // Recovery of a page that failed.
  PageRecovery recovery;
  PageWatch watch;
  guint watch_source = 0;
  std::uint64_t probe_seq = 0;
  bool ending_hung = false;  // the shell ended the process of a page that stopped answering
  std::shared_ptr<FrameHost> frames;  // the frames shown apart over an app page (frames.cpp)
};

struct AppCore {
  App* owner = nullptr;
  AppContext context;
  rt::Runtime* runtime = nullptr;
  AppOptions options;
  std::thread::id main_thread;
  MainQueue queue;

  GtkApplication* gtk_app = nullptr;
  WebKitWebContext* web_context = nullptr;
  bool started = false;
  bool loop_ended = false;
  std::atomic<int> exit_status{0};
  bool exit_requested = false;
  bool automation_main_handed = false;
  int automation_windows = 0;

  App::SetupHook setup;
  App::ExitHook on_exit;
  App::LinkHandler external_link;
  WindowEventHandler window_events;

  std::vector<std::shared_ptr<WindowCore>> windows;  // main thread only

  std::shared_ptr<WindowCore> find(std::string_view label) const {
    for (const auto& w : windows)
      if (!w->destroyed && w->options.label == label) return w;
    return nullptr;
  }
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
  if (app.on_main()) return f();
  auto promise = std::make_shared<std::promise<R>>();
  auto future = promise->get_future();
  app.queue.post([promise, fn = std::function<R()>(std::forward<F>(f))](bool run) {
    if (run) {
      try {
        promise->set_value(fn());
      } catch (const std::exception& e) {
        promise->set_value(Error{e.what()});
      }
    } else {
      promise->set_value(Error{"the event loop is not running"});
    }
  });
  return future.get();
}

// window_handle.cpp
int scale_of(WindowCore& w);
WindowPtr handle_of(const std::shared_ptr<WindowCore>& w);
void request_close(const std::shared_ptr<WindowCore>& w);

// bridge.cpp
gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data);
void push_event(const std::shared_ptr<WindowCore>& w, const std::string& event, const std::string& payload);
void emit_resized(WindowCore& w, int width, int height);
// Runs `body` in the bridge's world with text arguments. The engine does not take the arguments'
// floating reference, so this sinks and drops it: unowned, each call's arguments stayed allocated.
void call_page_function(WebKitWebView* view, const char* body, std::initializer_list<std::pair<const char*, const char*>> args,
                        GAsyncReadyCallback done, gpointer data);

// navigation.cpp
bool is_app_url(std::string_view url);
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data);
void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data);

// input.cpp
gboolean on_button_press(GtkWidget*, GdkEventButton* ev, gpointer data);
gboolean on_button_release(GtkWidget*, GdkEventButton* ev, gpointer data);
gboolean on_motion(GtkWidget*, GdkEventMotion* ev, gpointer data);
gboolean on_configure(GtkWidget*, GdkEventConfigure* ev, gpointer data);
void on_map(GtkWidget*, gpointer data);

// scheme.cpp
void on_scheme_request(WebKitURISchemeRequest* request, gpointer data);

// recovery.cpp
const std::string& stopped_page_url();
std::string stopped_page_html(const AppCore& app);
// Reloads the page when its process ends or it stops answering; unwatch before the view goes.
void watch_page(const std::shared_ptr<WindowCore>& w);
void unwatch_page(WindowCore& w);
// frames.cpp: wraps the view of a window of app pages; answers what goes into the window.
GtkWidget* attach_frames(const std::shared_ptr<WindowCore>& w);

// windows.cpp
Result<std::shared_ptr<WindowCore>> build_window(AppCore& app, const WindowOptions& o, bool automation_view = false);
void destroy_window(WindowCore& w);
// The window behind a signal's user data (a weak reference), or null when it is gone.
std::shared_ptr<WindowCore> window_of(gpointer data);
void free_weak(gpointer data, GClosure*);
// Connects `handler` with a weak reference to `w` as its user data.
template <class F>
void connect(gpointer instance, const char* signal, F handler, const std::shared_ptr<WindowCore>& w) {
  g_signal_connect_data(instance, signal, G_CALLBACK(handler), new std::weak_ptr<WindowCore>(w), free_weak,
                        GConnectFlags(0));
}

// compositing_policy.cpp: what every web view of ours is set to: no inspector, no windows
// opened by script, accelerated compositing off where the machine's GL is software (decided
// once, logged). A view related to another has its page in that view's process as soon as it
// is made; switched off compositing after that, such a page crashed its process once both views
// were shown, so those views get their settings at construction.
void set_view_settings(WebKitSettings* settings, const AppOptions& options);

}  // namespace halvo::platform::shell::gtk
