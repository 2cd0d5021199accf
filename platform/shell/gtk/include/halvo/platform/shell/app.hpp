#pragma once
// The GTK 3 + WebKitGTK application: a GtkApplication with the context's identifier, GTK held
// to its X11 backend, the event loop on the main thread. Windows are web views of one web
// context that serves the embedded front end under halvo://localhost/, carries the bridge
// (window.__HALVO_SHELL__) into the top frame of every page and keeps what pages store in the
// context's web-storage folders.
//
// Use: construct on the main thread, register state, commands and operations, install the
// hooks, then `run()`; it returns the exit status once the loop has ended, after which the
// runtime can be stopped.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "halvo/platform/shell/app_handle.hpp"
#include "halvo/rt/runtime.hpp"

typedef struct _GtkApplication GtkApplication;
typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace halvo::platform::shell {

struct AppOptions {
  // Let WebKitWebDriver drive the application (tests): the web context allows automation and
  // the automation session is handed the main view.
  bool automation = false;
  // Copy the pages' console messages to standard output (test logs).
  bool console_to_stdout = false;
};

// Reads the shell's own arguments ("--automation"); everything else is left alone.
AppOptions parse_app_args(int argc, char** argv);

// The engine's switch for its young generation in the pages' script heaps: "0" here.
inline constexpr const char* GENERATIONAL_GC_VARIABLE = "JSC_useGenerationalGC";

// The web engine's settings that only its processes' environment carries (they inherit this
// process's). Call first, before any thread starts: it sets environment variables. A variable
// already set is left as it is, so each stays an override.
void prepare_web_engine_environment();

class App final : public AppHandle {
 public:
  using SetupHook = std::function<Status(App& app)>;
  using ExitHook = std::function<void(int status)>;
  using LinkHandler = std::function<void(const std::string& url)>;

  // Main thread. Forces the X11 backend; GTK itself is initialised by `run`.
  App(AppContext context, rt::Runtime& runtime, AppOptions options = {});
  ~App() override;
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Before `run`: called once when the window system is ready, after the context's windows
  // were created (hidden). An error ends start-up: "Failed to setup app: {}", status 1.
  void on_setup(SetupHook hook);
  // Called once on the main thread while the event loop ends, with the exit status.
  void on_exit(ExitHook hook);
  // Top-level navigations that leave the app's pages in the main window (and links that ask
  // for a new window) are refused and handed here, to open with the system handler.
  void on_external_link(LinkHandler handler);

  // Runs the event loop; returns the exit status. Ends when `exit` is called, or with
  // status 0 when the last window that has a taskbar entry is destroyed.
  int run();

  // For services that need GTK itself (main thread only).
  GtkApplication* gtk_application() const;
  GtkWindow* gtk_window(std::string_view label) const;
  WebKitWebView* web_view(std::string_view label) const;
  rt::Runtime& runtime() const;

  // AppHandle
  const AppContext& context() const override;
  WindowPtr window(std::string_view label) override;
  std::vector<WindowPtr> windows() override;
  Result<WindowPtr> create_window(const WindowOptions& options) override;
  void on_window_event(WindowEventHandler handler) override;
  void emit(std::string_view event, std::string payload_json) override;
  void emit_to(std::string_view label, std::string_view event, std::string payload_json) override;
  void count_listener(std::string_view label, std::string_view event, int delta) override;
  void post_main(std::function<void(bool run)> job) override;
  bool is_main_thread() const override;
  void exit(int status) override;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace halvo::platform::shell
