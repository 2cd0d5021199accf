#pragma once
// The in-memory twin of the shell for headless tests: windows that keep their state in
// memory and log every operation, events recorded per window, the main thread run inline, and
// page calls routed through the same IpcHost (grants, commands, operations) and the same
// built-in operations as the real shell.
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "halvo/platform/shell/app_handle.hpp"

namespace halvo::platform::shell::testing {

class FakeWindow final : public Window {
 public:
  explicit FakeWindow(WindowOptions options);

  // State, readable and settable by tests.
  struct State {
    bool visible = false;
    bool maximized = false;
    bool minimized = false;
    bool focused = false;
    bool ignore_cursor_events = false;
    bool closed = false;
    PhysicalPosition position;  // outer, physical
    LogicalSize size;           // inner, logical
    double scale = 1.0;
    std::string url;
    std::string title;
    std::optional<Monitor> current_monitor;
    std::optional<Monitor> primary_monitor;
    std::vector<std::string> scripts;  // every eval, in order
    int drags = 0;
  };
  State state() const;
  void set_state(const State& s);
  const WindowOptions& options() const { return options_; }

  // Every operation, in order, as "name" or "name(args)": "show", "set_size(150x150)",
  // "set_position(885,465)", "navigate(http://...)", "set_ignore_cursor_events(true)".
  std::vector<std::string> log() const;
  void clear_log();
  // The next call of the operation `name` (as in the log, without arguments) fails with `text`;
  // `times` calls fail when given.
  void fail(std::string name, std::string text, int times = 1);
  // Close requests go through this handler (FakeApp installs its window-event handler).
  void set_close_hook(std::function<bool(FakeWindow&)> hook);

  const std::string& label() const override { return options_.label; }
  Result<bool> is_visible() override;
  Result<bool> is_maximized() override;
  Result<bool> is_minimized() override;
  Result<bool> is_focused() override;
  Result<PhysicalPosition> outer_position() override;
  Result<PhysicalPosition> inner_position() override;
  Result<PhysicalSize> inner_size() override;
  Result<PhysicalSize> outer_size() override;
  Result<double> scale_factor() override;
  Result<std::string> title() override;
  Result<std::string> url() override;
  Result<std::optional<Monitor>> current_monitor() override;
  Result<std::optional<Monitor>> primary_monitor() override;
  Result<std::vector<Monitor>> available_monitors() override;
  Status set_size(LogicalSize size) override;
  Status set_position(PhysicalPosition position) override;
  Status navigate(std::string_view url) override;
  Status show() override;
  Status hide() override;
  Status minimize() override;
  Status unminimize() override;
  Status maximize() override;
  Status unmaximize() override;
  Status toggle_maximize() override;
  Status set_focus() override;
  Status close() override;
  Status set_ignore_cursor_events(bool ignore) override;
  Status start_dragging() override;
  Status eval(std::string_view script) override;

 private:
  // Logs the call; returns the injected failure for it, if any.
  std::optional<Error> enter(const std::string& name, const std::string& args = {});

  WindowOptions options_;
  mutable std::mutex m_;
  State state_;
  std::vector<std::string> log_;
  std::map<std::string, std::deque<std::string>> failures_;
  std::function<bool(FakeWindow&)> close_hook_;
};

class FakeApp final : public AppHandle {
 public:
  struct Emitted {
    std::string target;  // window label, or "*" for every window
    std::string event;
    std::string payload_json;
    bool operator==(const Emitted&) const = default;
  };

  // Creates the context's windows (hidden), like the shell does before the setup hook.
  explicit FakeApp(AppContext context);
  FakeApp();  // an empty context: no windows, nothing granted

  std::shared_ptr<FakeWindow> fake_window(std::string_view label);
  // The next create_window fails with `text`.
  void fail_next_create(std::string text);

  std::vector<Emitted> emitted() const;
  void clear_emitted();
  // How many listeners the page of window `label` registered for `event` (plugin:event.listen).
  int listeners(std::string_view label, std::string_view event) const;
  std::optional<int> exit_status() const;
  // Main-thread jobs run inline by default. Held, they wait in order until run_main_jobs(), so
  // a test can let events arrive while the main thread is busy.
  void hold_main_jobs(bool hold);
  // Runs the held jobs in order, and those they post meanwhile; answers how many ran.
  std::size_t run_main_jobs();

  // A page call as the bridge makes it: judged and routed by ipc(), body run on the calling
  // coroutine's executor. Answers the Reply.
  Task<Reply> invoke(Caller caller, std::string name, Payload payload = rt::json::Value::object());

  // Drives the window-event handler as a close request would; true when the close went ahead.
  bool request_close(std::string_view label);

  const AppContext& context() const override { return context_; }
  WindowPtr window(std::string_view label) override;
  std::vector<WindowPtr> windows() override;
  Result<WindowPtr> create_window(const WindowOptions& options) override;
  void on_window_event(WindowEventHandler handler) override;
  void emit(std::string_view event, std::string payload_json) override;
  void emit_to(std::string_view label, std::string_view event, std::string payload_json) override;
  void count_listener(std::string_view label, std::string_view event, int delta) override;
  void post_main(std::function<void(bool run)> job) override;  // runs the job inline
  bool is_main_thread() const override { return true; }
  void exit(int status) override;

 private:
  AppContext context_;
  mutable std::mutex m_;
  std::vector<std::shared_ptr<FakeWindow>> windows_;
  std::optional<std::string> create_failure_;
  std::vector<Emitted> emitted_;
  std::optional<int> exit_status_;
  WindowEventHandler window_event_handler_;
  std::map<std::pair<std::string, std::string>, int> listeners_;  // (window, event) -> count
  bool hold_main_ = false;
  std::deque<std::function<void(bool run)>> main_jobs_;
};

}  // namespace halvo::platform::shell::testing
