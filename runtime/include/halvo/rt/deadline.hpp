#pragma once
// Waiting on the clock: deadlines, sleeps, time-outs and the fixed-rate ticker, all on the
// controllable clock. (The session timer of the monitor is core/timer, a different thing.)
#include <optional>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>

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

// Runs `t` with a limit; nullopt when the limit passed first (`t` is then cancelled).
template <class T>
Task<std::optional<T>> timeout(Duration d, Task<T> t) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto r = co_await (std::move(t) || sleep(d));
  if (r.index() == 0) co_return std::optional<T>(std::move(std::get<0>(r)));
  co_return std::nullopt;
}
// For a task without a value: true when it completed within the limit.
inline Task<bool> timeout(Duration d, Task<void> t) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto r = co_await (std::move(t) || sleep(d));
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
