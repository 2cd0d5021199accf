#pragma once
// The asynchronous runtime: one io_context for every task, a separate blocking pool.
//
// Threaded mode (production): `start()` runs the io_context on N worker threads; `stop()`
// ends it and joins every thread.
// Manual mode (tests): nothing runs until the test drives it from its own thread with
// `run_until_idle`, `advance` (virtual time, stepping through every due timer in order),
// `block_on` or `run_until`.
#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/this_coro.hpp>

#include "halvo/rt/time.hpp"
#include "halvo/rt/wait.hpp"

namespace halvo::rt {

class Runtime {
 public:
  enum class Mode { threaded, manual };
  struct Options {
    Mode mode = Mode::threaded;
    unsigned workers = 0;        // 0: hardware concurrency (at least 2)
    unsigned blocking_threads = 4;
    // Threaded: how long a worker that ran out of woken tasks keeps watching for more before it
    // sleeps. Waking a sleeping thread costs more than most publishes; one worker at a time.
    std::chrono::microseconds spin{50};
  };
  static Options manual() { return Options{Mode::manual, 1, 2}; }

  Runtime();
  explicit Runtime(Options o);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The runtime of the process (the most recently created one still alive).
  static Runtime& current();

  boost::asio::io_context& io() { return io_; }
  boost::asio::any_io_executor executor() { return io_.get_executor(); }

  void start();
  // Stops the io_context and joins the worker and blocking threads. Idempotent.
  void stop();

  // Starts a task; an exception that escapes it is logged as an error.
  void spawn(Task<void> t);

  // Runs `f` on the blocking pool and resumes with its result (or exception). A cancelled wait
  // (a time-out) resumes at once with operation_aborted; `f` itself runs to its end.
  template <class F>
  Task<std::invoke_result_t<F>> blocking(F f);

  // Manual mode -----------------------------------------------------------
  // Runs ready work (including blocking jobs in flight) until nothing is left.
  void run_until_idle();
  // Moves virtual time forward by `d`, firing each due timer in order and running what it
  // wakes before moving on.
  void advance(Duration d);
  // Runs `t` to completion; while everything is idle, virtual time jumps to the next timer.
  // Throws when nothing can make progress.
  template <class T>
  T block_on(Task<T> t);
  // Runs real-time work (sockets) until `pred` holds or `limit` of real time passed.
  bool run_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(20));

  // Internal: blocking jobs in flight (manual-mode idleness).
  std::atomic<int>& blocking_in_flight() { return in_flight_; }

 private:
  bool poll_once();
  bool step_to_next_timer(std::optional<Instant> limit);

  Options opts_;
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  boost::asio::thread_pool pool_;
  std::vector<std::thread> threads_;
  std::atomic<int> in_flight_{0};
  bool stopped_ = false;
  Runtime* previous_ = nullptr;
};

// The executor of the calling coroutine's runtime.
inline Task<boost::asio::any_io_executor> current_executor() {
  co_return co_await boost::asio::this_coro::executor;
}

// Starts `t` on the current runtime.
inline void spawn(Task<void> t) { Runtime::current().spawn(std::move(t)); }

template <class F>
Task<std::invoke_result_t<F>> spawn_blocking(F f) {
  return Runtime::current().blocking(std::move(f));
}

template <class F>
Task<std::invoke_result_t<F>> Runtime::blocking(F f) {
  using R = std::invoke_result_t<F>;
  using Result = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
  auto ex = co_await boost::asio::this_coro::executor;
  auto init = [this, ex, f = std::move(f)](auto handler) mutable {
    using Handler = decltype(handler);
    // Completed once: by the job's end, or at once by a cancellation (a time-out), in which
    // case the job runs on and its result is dropped.
    struct Pending {
      std::mutex m;
      std::optional<Handler> handler;
    };
    auto pending = std::make_shared<Pending>();
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    pending->handler.emplace(std::move(handler));
    auto complete = [pending](std::exception_ptr ep, Result r) {
      std::optional<Handler> h;
      {
        std::lock_guard lock(pending->m);
        if (pending->handler) {
          h.emplace(std::move(*pending->handler));
          pending->handler.reset();
        }
      }
      if (!h) return;
      auto s = boost::asio::get_associated_cancellation_slot(*h);
      if (s.is_connected()) s.clear();
      std::move (*h)(ep, std::move(r));
    };
    if (slot.is_connected())
      slot.assign([ex, complete](boost::asio::cancellation_type) {
        boost::asio::post(ex, [complete] {
          complete(std::make_exception_ptr(boost::system::system_error(boost::asio::error::operation_aborted)),
                   Result{});
        });
      });
    ++in_flight_;
    boost::asio::post(pool_, [this, ex, f = std::move(f), complete]() mutable {
      std::exception_ptr ep;
      std::optional<Result> r;
      try {
        if constexpr (std::is_void_v<R>) {
          f();
          r.emplace();
        } else {
          r.emplace(f());
        }
      } catch (...) {
        ep = std::current_exception();
      }
      boost::asio::post(ex, [this, complete, ep, r = std::move(r)]() mutable {
        --in_flight_;
        complete(ep, r ? std::move(*r) : Result{});
      });
    });
  };
  Result res = co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(std::exception_ptr, Result)>(
      std::move(init), boost::asio::use_awaitable);
  if constexpr (!std::is_void_v<R>) co_return std::move(res);
}

template <class T>
T Runtime::block_on(Task<T> t) {
  using Result = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
  std::optional<Result> result;
  std::exception_ptr error;
  bool done = false;
  boost::asio::co_spawn(io_, std::move(t), [&](std::exception_ptr e, auto... v) {
    error = e;
    if (!e) {
      if constexpr (std::is_void_v<T>) result.emplace();
      else result.emplace(std::move(v)...);
    }
    done = true;
  });
  for (;;) {
    run_until_idle();
    if (done) break;
    if (!virtual_time_active()) {
      if (io_.stopped()) io_.restart();
      io_.run_one_for(std::chrono::milliseconds(10));
      continue;
    }
    if (!step_to_next_timer(std::nullopt)) {
      if (done) break;
      throw std::runtime_error("block_on: the task waits for something that never happens");
    }
  }
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

}  // namespace halvo::rt
