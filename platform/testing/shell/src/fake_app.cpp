/*
 * FakeWindow keeps a window's state in memory behind its own mutex, and each operation passes
 * through enter(), which logs the call and hands back a queued injected failure before any state
 * changes, so a failed call shows in the log but leaves the state as it was. FakeApp owns the
 * windows, registers the built-in operations when it is built, and gives each window it creates a
 * close hook that sends the close through the window-event handler, which may veto it. Emitted
 * events, listener counts and the exit status are recorded for tests to read. Main-thread jobs run
 * inline unless held, and invoke() routes a page call through ipc() and waits on a oneshot channel
 * for its Reply.
 */
#include "halvo/platform/shell/testing/fake_app.hpp"

#include <algorithm>
#include <cmath>

#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include "halvo/platform/shell/builtin_operations.hpp"
#include "halvo/rt/channel.hpp"
#include "halvo/rt/saturate.hpp"

namespace halvo::platform::shell::testing {

// Position is saturated into int32, so a coordinate beyond that range clamps to the limit instead
// of wrapping. The single fixed monitor is both primary and current, so available_monitors()
// starts with one entry.
FakeWindow::FakeWindow(WindowOptions options) : options_(std::move(options)) {
  state_.visible = options_.visible;
  state_.size = options_.inner_size;
  if (options_.position)
    state_.position = {rt::saturating_cast<std::int32_t>(options_.position->x),
                       rt::saturating_cast<std::int32_t>(options_.position->y)};
  state_.url = options_.url;
  state_.title = options_.title;
  state_.primary_monitor = Monitor{"fake-0", {0, 0}, {1920, 1080}, 1.0};
  state_.current_monitor = state_.primary_monitor;
}

FakeWindow::State FakeWindow::state() const {
  std::lock_guard l(m_);
  return state_;
}
// Replaces the whole state, including the recorded scripts and the drag count.
void FakeWindow::set_state(const State& s) {
  std::lock_guard l(m_);
  state_ = s;
}
std::vector<std::string> FakeWindow::log() const {
  std::lock_guard l(m_);
  return log_;
}
void FakeWindow::clear_log() {
  std::lock_guard l(m_);
  log_.clear();
}
// Failures for one name queue in order behind any already queued; a `times` of zero or less queues
// none.
void FakeWindow::fail(std::string name, std::string text, int times) {
  std::lock_guard l(m_);
  for (int i = 0; i < times; ++i) failures_[name].push_back(text);
}
void FakeWindow::set_close_hook(std::function<bool(FakeWindow&)> hook) {
  std::lock_guard l(m_);
  close_hook_ = std::move(hook);
}

// Called with m_ held.
std::optional<Error> FakeWindow::enter(const std::string& name, const std::string& args) {
  // The entry is logged before the failure check, so failed calls appear in the log too. Each
  // queued failure is used up by exactly one call.
  log_.push_back(args.empty() ? name : name + "(" + args + ")");
  auto it = failures_.find(name);
  if (it == failures_.end() || it->second.empty()) return std::nullopt;
  Error e{it->second.front()};
  it->second.pop_front();
  return e;
}

// Queries log only the bare name from #fn. outer_position and inner_position both return
// state_.position, so this fake has no frame offset.
#define HALVO_FAKE_QUERY(fn, type, expr)   \
  Result<type> FakeWindow::fn() {          \
    std::lock_guard l(m_);                 \
    if (auto e = enter(#fn)) return *e;    \
    return expr;                           \
  }

HALVO_FAKE_QUERY(is_visible, bool, state_.visible)
HALVO_FAKE_QUERY(is_maximized, bool, state_.maximized)
HALVO_FAKE_QUERY(is_minimized, bool, state_.minimized)
HALVO_FAKE_QUERY(is_focused, bool, state_.focused)
HALVO_FAKE_QUERY(outer_position, PhysicalPosition, state_.position)
HALVO_FAKE_QUERY(inner_position, PhysicalPosition, state_.position)
HALVO_FAKE_QUERY(scale_factor, double, state_.scale)
HALVO_FAKE_QUERY(title, std::string, state_.title)
HALVO_FAKE_QUERY(url, std::string, state_.url)
HALVO_FAKE_QUERY(current_monitor, std::optional<Monitor>, state_.current_monitor)
HALVO_FAKE_QUERY(primary_monitor, std::optional<Monitor>, state_.primary_monitor)
#undef HALVO_FAKE_QUERY

Result<PhysicalSize> FakeWindow::inner_size() {
  std::lock_guard l(m_);
  // Rounds logical size times scale to the nearest pixel and saturates it into uint32. For
  // example, 100x50 at scale 1.5 gives 150x75.
  if (auto e = enter("inner_size")) return *e;
  // Physical = logical x scale, rounded as the window system does.
  return PhysicalSize{rt::saturating_cast<std::uint32_t>(std::round(state_.size.width * state_.scale)),
                      rt::saturating_cast<std::uint32_t>(std::round(state_.size.height * state_.scale))};
}
Result<PhysicalSize> FakeWindow::outer_size() {
  // inner_size() takes and releases the lock itself and logs "inner_size". Relocking here turns
  // that entry into "outer_size", so one call leaves one log entry, and failures for this call are
  // looked up under "inner_size".
  auto r = inner_size();
  std::lock_guard l(m_);
  log_.back() = "outer_size";
  return r;
}
Result<std::vector<Monitor>> FakeWindow::available_monitors() {
  std::lock_guard l(m_);
  if (auto e = enter("available_monitors")) return *e;
  std::vector<Monitor> all;
  // Primary comes first and current is added only when it differs, so one monitor is never listed
  // twice; with neither set the list is empty.
  if (state_.primary_monitor) all.push_back(*state_.primary_monitor);
  if (state_.current_monitor && state_.current_monitor != state_.primary_monitor) all.push_back(*state_.current_monitor);
  return all;
}

// The body runs only when no failure was injected, so a failed change leaves the state untouched.
#define HALVO_FAKE_CHANGE(fn, body)         \
  Status FakeWindow::fn() {                 \
    std::lock_guard l(m_);                  \
    if (auto e = enter(#fn)) return *e;     \
    body;                                   \
    return {};                              \
  }

HALVO_FAKE_CHANGE(show, state_.visible = true)
HALVO_FAKE_CHANGE(hide, state_.visible = false)
HALVO_FAKE_CHANGE(minimize, state_.minimized = true)
HALVO_FAKE_CHANGE(unminimize, state_.minimized = false)
HALVO_FAKE_CHANGE(maximize, state_.maximized = true)
HALVO_FAKE_CHANGE(unmaximize, state_.maximized = false)
HALVO_FAKE_CHANGE(toggle_maximize, state_.maximized = !state_.maximized)
HALVO_FAKE_CHANGE(set_focus, state_.focused = true)
HALVO_FAKE_CHANGE(start_dragging, ++state_.drags)
#undef HALVO_FAKE_CHANGE

Status FakeWindow::set_size(LogicalSize size) {
  std::lock_guard l(m_);
  // Arguments are written as "WxH", so the log reads "set_size(150x150)".
  if (auto e = enter("set_size", fmt::format("{}x{}", size.width, size.height))) return *e;
  state_.size = size;
  return {};
}
Status FakeWindow::set_position(PhysicalPosition p) {
  std::lock_guard l(m_);
  if (auto e = enter("set_position", fmt::format("{},{}", p.x, p.y))) return *e;
  state_.position = p;
  return {};
}
Status FakeWindow::navigate(std::string_view url) {
  std::lock_guard l(m_);
  if (auto e = enter("navigate", std::string(url))) return *e;
  state_.url = std::string(url);
  return {};
}
Status FakeWindow::set_ignore_cursor_events(bool ignore) {
  std::lock_guard l(m_);
  if (auto e = enter("set_ignore_cursor_events", ignore ? "true" : "false")) return *e;
  state_.ignore_cursor_events = ignore;
  return {};
}
Status FakeWindow::eval(std::string_view script) {
  std::lock_guard l(m_);
  // The log gets only "eval"; the script text goes to state_.scripts.
  if (auto e = enter("eval")) return *e;
  state_.scripts.emplace_back(script);
  return {};
}
Status FakeWindow::close() {
  // The hook is copied under the lock and called without it. FakeApp's hook runs the window-event
  // handler, which may call back into this window, and relocking the non-recursive m_ would
  // deadlock. A vetoed close still returns success; only state_.closed shows the outcome.
  std::function<bool(FakeWindow&)> hook;
  {
    std::lock_guard l(m_);
    if (auto e = enter("close")) return *e;
    hook = close_hook_;
  }
  // With no hook installed, every close goes ahead.
  bool goes_ahead = hook ? hook(*this) : true;
  if (goes_ahead) {
    std::lock_guard l(m_);
    state_.closed = true;
    state_.visible = false;
  }
  return {};
}

FakeApp::FakeApp() : FakeApp(AppContext{}) {}

// Built-in operations are registered before any window exists. Each context window is forced
// hidden, and a creation error is ignored, so a repeated label in the context is skipped.
FakeApp::FakeApp(AppContext context) : AppHandle(context.grants), context_(std::move(context)) {
  add_builtin_operations(*this);
  for (WindowOptions w : context_.windows) {
    w.visible = false;
    (void)create_window(w);
  }
}

std::shared_ptr<FakeWindow> FakeApp::fake_window(std::string_view label) {
  std::lock_guard l(m_);
  // Closed windows stay in windows_ but are skipped, so a label can be reused after a close and
  // lookup finds the open one. The app lock is held while each window's lock is taken, always in
  // that order.
  for (auto& w : windows_)
    if (w->label() == label && !w->state().closed) return w;
  return nullptr;
}

WindowPtr FakeApp::window(std::string_view label) { return fake_window(label); }

std::vector<WindowPtr> FakeApp::windows() {
  std::lock_guard l(m_);
  std::vector<WindowPtr> out;
  for (auto& w : windows_)
    if (!w->state().closed) out.push_back(w);
  return out;
}

void FakeApp::fail_next_create(std::string text) {
  std::lock_guard l(m_);
  create_failure_ = std::move(text);
}

Result<WindowPtr> FakeApp::create_window(const WindowOptions& options) {
  std::shared_ptr<FakeWindow> w;
  {
    std::lock_guard l(m_);
    // The injected failure is one-shot and is cleared as it is returned.
    if (create_failure_) {
      Error e{*create_failure_};
      create_failure_.reset();
      return e;
    }
    // Only open windows clash, so a label whose window was closed can be created again.
    for (auto& existing : windows_)
      if (existing->label() == options.label && !existing->state().closed)
        return Error{fmt::format("a window with the label `{}` already exists", options.label)};
    w = std::make_shared<FakeWindow>(options);
    windows_.push_back(w);
  }
  // The hook captures `this`, so the FakeApp must outlive any close of its windows. It looks up
  // the shared_ptr for the window so the handler gets a WindowPtr, and the handler vetoes by
  // setting ev.close_prevented. With no handler, or a window no longer listed, the close proceeds.
  w->set_close_hook([this](FakeWindow& fw) {
    WindowEventHandler h;
    WindowPtr self;
    {
      std::lock_guard l(m_);
      h = window_event_handler_;
      for (auto& p : windows_)
        if (p.get() == &fw) self = p;
    }
    WindowEvent ev{WindowEvent::Kind::close_requested, fw.label()};
    if (h && self) h(self, ev);
    return !ev.close_prevented;
  });
  return WindowPtr(w);
}

bool FakeApp::request_close(std::string_view label) {
  // An unknown or closed label answers false. close()'s status is ignored and the answer is read
  // from the state, so an injected close failure also answers false.
  auto w = fake_window(label);
  if (!w) return false;
  (void)w->close();
  return w->state().closed;
}

void FakeApp::on_window_event(WindowEventHandler handler) {
  std::lock_guard l(m_);
  window_event_handler_ = std::move(handler);
}

void FakeApp::emit(std::string_view event, std::string payload_json) {
  std::lock_guard l(m_);
  emitted_.push_back({"*", std::string(event), std::move(payload_json)});
}
void FakeApp::emit_to(std::string_view label, std::string_view event, std::string payload_json) {
  std::lock_guard l(m_);
  emitted_.push_back({std::string(label), std::string(event), std::move(payload_json)});
}
std::vector<FakeApp::Emitted> FakeApp::emitted() const {
  std::lock_guard l(m_);
  return emitted_;
}
void FakeApp::clear_emitted() {
  std::lock_guard l(m_);
  emitted_.clear();
}

void FakeApp::count_listener(std::string_view label, std::string_view event, int delta) {
  std::lock_guard l(m_);
  int& n = listeners_[{std::string(label), std::string(event)}];
  // Clamped at zero, so removing more than were counted, such as 1 with a delta of -3, leaves 0
  // rather than a negative count.
  n = std::max(0, n + delta);
}
int FakeApp::listeners(std::string_view label, std::string_view event) const {
  std::lock_guard l(m_);
  auto it = listeners_.find({std::string(label), std::string(event)});
  return it == listeners_.end() ? 0 : it->second;
}

void FakeApp::post_main(std::function<void(bool run)> job) {
  {
    std::lock_guard l(m_);
    // Holding is checked under the lock, but the job runs after the lock is released, so a job can
    // post further jobs without deadlocking.
    if (hold_main_) {
      main_jobs_.push_back(std::move(job));
      return;
    }
  }
  job(true);
}

void FakeApp::hold_main_jobs(bool hold) {
  std::lock_guard l(m_);
  hold_main_ = hold;
}

std::size_t FakeApp::run_main_jobs() {
  std::size_t n = 0;
  // Jobs are taken one at a time with the lock released while each runs, so jobs posted during the
  // run join the queue and run in this same call. The count includes them.
  for (;;) {
    std::function<void(bool)> job;
    {
      std::lock_guard l(m_);
      if (main_jobs_.empty()) return n;
      job = std::move(main_jobs_.front());
      main_jobs_.pop_front();
    }
    job(true);
    ++n;
  }
}

void FakeApp::exit(int status) {
  std::lock_guard l(m_);
  // Only the first status is kept; later exits are ignored.
  if (!exit_status_) exit_status_ = status;
}
std::optional<int> FakeApp::exit_status() const {
  std::lock_guard l(m_);
  return exit_status_;
}

Task<Reply> FakeApp::invoke(Caller caller, std::string name, Payload payload) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto [tx, rx] = rt::Oneshot<Reply>::channel();
  // The sender is held through a shared_ptr, so every copy of the responder callback sends through
  // one sender.
  auto sender = std::make_shared<rt::Oneshot<Reply>::Sender>(std::move(tx));
  ipc().handle(Call(std::move(name), std::move(payload), std::move(caller), this),
               Responder([sender](const Reply& r) { sender->send(r); }), ex);
  auto r = co_await rx.recv();
  // If the channel ends without a reply, the caller gets a "no answer" error instead.
  co_return r ? std::move(*r) : Reply::error("no answer");
}

}  // namespace halvo::platform::shell::testing
