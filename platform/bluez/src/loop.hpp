#pragma once
// A GMainContext on a thread of its own, and the bridge that lets a coroutine await work done
// there. GDBus delivers replies and signals to the context that was the thread default when
// the call or subscription was made, so every GDBus call of the backend starts on this thread.
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <glib.h>

#include "halvo/rt/runtime.hpp"

namespace halvo::platform::bluez::detail {

class Loop {
 public:
  Loop();
  ~Loop();  // quits the loop and joins the thread; call `quit` from the thread first if needed
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  GMainContext* context() const { return ctx_; }
  // Runs `f` on the loop thread (at once when called there).
  void invoke(std::function<void()> f);
  // From the loop thread: ends the loop after the current dispatch.
  void quit();
  bool on_loop_thread() const { return std::this_thread::get_id() == thread_.get_id(); }

 private:
  GMainContext* ctx_;
  GMainLoop* loop_;
  std::thread thread_;
};

// The completion of one bridged job: called once, on the loop thread, with the result.
template <class R>
class Done {
 public:
  Done() = default;
  explicit Done(std::function<void(R)> f) : f_(std::make_shared<std::function<void(R)>>(std::move(f))) {}
  void operator()(R r) const {
    if (!f_ || !*f_) return;
    auto f = std::exchange(*f_, nullptr);
    f(std::move(r));
  }
  explicit operator bool() const { return f_ && *f_; }

 private:
  std::shared_ptr<std::function<void(R)>> f_;
};

// Starts `start(done)` on the loop thread and resumes the caller with what `done` receives.
// Until then the job counts as in flight for the runtime, so a test in virtual time does not
// move the clock past a D-Bus call that is still on its way.
template <class R, class Start>
rt::Task<R> on_loop(Loop& loop, Start start) {
  namespace asio = boost::asio;
  rt::Runtime* runtime = &rt::Runtime::current();
  auto init = [&loop, runtime, start = std::move(start)](auto handler) mutable {
    using H = decltype(handler);
    auto work = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
    auto held = std::make_shared<std::optional<H>>(std::move(handler));
    ++runtime->blocking_in_flight();
    Done<R> done(std::function<void(R)>([held, work, runtime](R r) {
      asio::post(work, [held, runtime, r = std::move(r)]() mutable {
        --runtime->blocking_in_flight();
        std::move(**held)(std::move(r));
      });
    }));
    loop.invoke([start = std::move(start), done]() mutable { start(done); });
  };
  return asio::async_initiate<decltype(asio::use_awaitable), void(R)>(std::move(init), asio::use_awaitable);
}

}  // namespace halvo::platform::bluez::detail
