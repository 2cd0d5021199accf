#include "halvo/core/timer/timer.hpp"

#include <cmath>

#include "halvo/rt/deadline.hpp"

namespace halvo::core {

void write_json(rt::json::Writer& w, const TimerState& t) {
  w.begin_object();
  w.key("running");
  w.boolean(t.running);
  w.key("elapsedSecs");
  w.number(t.elapsed_secs);  // non-finite as null
  w.end_object();
}

Timer::Timer() {
  auto [tx, rx] = rt::Watch<TimerState>::channel(TimerState{});
  tx_ = std::move(tx);
  rx_ = std::move(rx);
}

rt::Task<void> Timer::start() {
  auto g = co_await lock_.lock();
  started_at_ = rt::mono_now();
  tx_.send(TimerState{true, 0.0});
}

rt::Task<void> Timer::stop() {
  auto g = co_await lock_.lock();
  const double elapsed = started_at_ ? rt::secs_f64(rt::mono_now() - *started_at_) : 0.0;
  started_at_.reset();
  tx_.send(TimerState{false, elapsed});
}

rt::Task<double> Timer::elapsed_secs() {
  auto g = co_await lock_.lock();
  co_return started_at_ ? rt::secs_f64(rt::mono_now() - *started_at_) : 0.0;
}

rt::Task<void> Timer::tick() {
  auto g = co_await lock_.lock();
  if (!started_at_) co_return;
  // Published before the lock is released: a stop queued behind this tick publishes after it.
  tx_.send(TimerState{true, rt::secs_f64(rt::mono_now() - *started_at_)});
}

rt::Task<void> timer_tick_task(std::shared_ptr<Timer> timer) {
  rt::Ticker ticker(TIMER_TICK_PERIOD);
  for (;;) {
    co_await ticker.tick();
    co_await timer->tick();
  }
}

}  // namespace halvo::core
