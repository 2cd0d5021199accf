#pragma once
// The application as the rest of the program sees it: windows by label, events to pages,
// shared state, the command and operation tables, the main thread, exit. Served by the GTK
// shell (app.hpp, halvo::shell_gtk) and by the in-memory twin (testing/fake_app.hpp,
// halvo::shell_twins); code written against it needs neither.
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "halvo/platform/shell/context.hpp"
#include "halvo/platform/shell/ipc.hpp"
#include "halvo/platform/shell/result.hpp"
#include "halvo/platform/shell/state.hpp"
#include "halvo/platform/shell/window.hpp"
#include "halvo/rt/json.hpp"
#include "halvo/rt/wait.hpp"

namespace halvo::platform::shell {

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  virtual const AppContext& context() const = 0;
  StateRegistry& state() { return state_; }
  IpcHost& ipc() { return *ipc_; }

  // Windows ------------------------------------------------------------------------------
  // The window with this label, or null.
  virtual WindowPtr window(std::string_view label) = 0;
  virtual std::vector<WindowPtr> windows() = 0;
  // Builds a window; fails when the label is taken or the window system refuses.
  virtual Result<WindowPtr> create_window(const WindowOptions& options) = 0;
  // Installs the handler of window events (close requests and the like); main thread.
  virtual void on_window_event(WindowEventHandler handler) = 0;

  // Events to pages ------------------------------------------------------------------------
  // Delivers `event` with a JSON payload to every page that listens to it through the bridge,
  // in every window. Per window and event only the newest undelivered payload is kept, so a
  // stalled page never builds a backlog. Any thread.
  virtual void emit(std::string_view event, std::string payload_json) = 0;
  // The same, for the pages of one window.
  virtual void emit_to(std::string_view label, std::string_view event, std::string payload_json) = 0;
  template <class J>
  void emit_json(std::string_view event, const J& payload) {
    emit(event, rt::json::dump(payload));
  }
  // Bookkeeping of the bridge, main thread: the page in window `label` starts (+1) or stops
  // (-1) listening to `event`. Only listening pages are sent an event.
  virtual void count_listener(std::string_view label, std::string_view event, int delta) = 0;

  // Main thread ---------------------------------------------------------------------------
  // Queues `job` for the main thread. It is called there with true; or, once the event loop
  // has ended, with false (from the thread that ends it, or at once) so that waiters can fail.
  virtual void post_main(std::function<void(bool run)> job) = 0;
  virtual bool is_main_thread() const = 0;

  // Ends the event loop; `run` then returns `status`. Any thread.
  virtual void exit(int status) = 0;

 protected:
  explicit AppHandle(GrantTable grants) : ipc_(std::make_unique<IpcHost>(std::move(grants))) {}

 private:
  StateRegistry state_;
  std::unique_ptr<IpcHost> ipc_;
};

class EventLoopGone : public std::runtime_error {
 public:
  EventLoopGone() : std::runtime_error("the event loop is not running") {}
};

// Runs `f` on the main thread and resumes the calling coroutine on its own executor with the
// result (or the exception `f` threw; EventLoopGone when the loop has ended).
template <class F>
Task<std::invoke_result_t<F>> run_on_main(AppHandle& app, F f) {
  using R = std::invoke_result_t<F>;
  using Slot = std::conditional_t<std::is_void_v<R>, bool, R>;
  struct Out {
    std::exception_ptr error;
    std::optional<Slot> value;
  };
  auto init = [&app, f = std::move(f)](auto handler) mutable {
    auto ex = boost::asio::get_associated_executor(handler);
    auto shared_handler = std::make_shared<decltype(handler)>(std::move(handler));
    app.post_main([f = std::move(f), ex, shared_handler](bool run) mutable {
      auto out = std::make_shared<Out>();
      if (!run) {
        out->error = std::make_exception_ptr(EventLoopGone());
      } else {
        try {
          if constexpr (std::is_void_v<R>) {
            f();
            out->value.emplace(true);
          } else {
            out->value.emplace(f());
          }
        } catch (...) {
          out->error = std::current_exception();
        }
      }
      boost::asio::post(ex, [shared_handler, out]() mutable { std::move (*shared_handler)(out); });
    });
  };
  auto out = co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(std::shared_ptr<Out>)>(
      std::move(init), boost::asio::use_awaitable);
  if (out->error) std::rethrow_exception(out->error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*out->value);
}

}  // namespace halvo::platform::shell
