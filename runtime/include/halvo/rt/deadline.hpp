#pragma once
// Waiting on the clock: deadlines, sleeps, time-outs and the fixed-rate ticker, all on the
// controllable clock. (The session timer of the monitor is core/timer, a different thing.)
#include <optional>
#include <type_traits>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "halvo/rt/time.hpp"
#include "halvo/rt/wait.hpp"

namespace halvo::rt {

// Ready once the clock reaches `at`.
class Deadline : public Selectable {
 public:
  explicit Deadline(Instant at) : at_(at) {}
  Instant at() const { return at_; }
  bool ready_or_register(const detail::WaiterPtr& w) override;
  void unregister(const detail::Waiter* w) override;

 private:
  Instant at_;
};

Task<void> sleep(Duration d);
Task<void> sleep_until(Instant at);

namespace detail {
template <class T>
using Raced = std::variant<std::conditional_t<std::is_void_v<T>, std::monostate, T>, std::monostate>;
// `t` raced against a sleep, both halves on one strand: the sleep's end cancels `t` through a
// slot that `t`'s own end clears, and on two worker threads at once that is a race.
template <class T>
Task<Raced<T>> race_sleep(Duration d, Task<T> t) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto strand = boost::asio::make_strand(co_await boost::asio::this_coro::executor);
  co_return co_await boost::asio::co_spawn(strand, std::move(t) || sleep(d), boost::asio::use_awaitable);
}
}  // namespace detail

// Runs `t` with a limit; nullopt when the limit passed first (`t` is then cancelled).
template <class T>
Task<std::optional<T>> timeout(Duration d, Task<T> t) {
  auto r = co_await detail::race_sleep(d, std::move(t));
  if (r.index() == 0) co_return std::optional<T>(std::move(std::get<0>(r)));
  co_return std::nullopt;
}
// For a task without a value: true when it completed within the limit.
inline Task<bool> timeout(Duration d, Task<void> t) {
  auto r = co_await detail::race_sleep(d, std::move(t));
  co_return r.index() == 0;
}

// Fixed-rate ticker: the first tick completes at once; late ticks complete immediately one
// after another until the schedule (creation + k * period) is caught up.
class Ticker : public Selectable {
 public:
  explicit Ticker(Duration period);
  Task<Instant> tick();
  // After `select` reported it ready: takes the tick (false when not due).
  bool try_tick();
  bool ready_or_register(const detail::WaiterPtr& w) override;
  void unregister(const detail::Waiter* w) override;

 private:
  Duration period_;
  Instant next_;
  Instant registered_at_{};  // where the last registration sits in the timer queue
};

}  // namespace halvo::rt
