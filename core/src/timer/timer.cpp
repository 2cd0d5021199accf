/*
 * Timer measures monotonic time since start and publishes a TimerState on a watch channel. start,
 * stop, elapsed_secs and tick all hold lock_, so the states they publish follow the order they
 * ran. timer_tick_task calls tick once per period to publish the running elapsed time.
 */
#include "halvo/core/timer/timer.hpp"

#include <cmath>

#include "halvo/rt/deadline.hpp"

namespace halvo::core {

namespace {
using rt::json::Writer;
constexpr rt::json::Member<TimerState> MEMBERS[] = {
    {"running", [](Writer& w, const TimerState& t) { w.boolean(t.running); }},
    {"elapsedSecs", [](Writer& w, const TimerState& t) { w.number(t.elapsed_secs); }},  // non-finite as null
};
}  // namespace

void write_json(Writer& w, const TimerState& t) { rt::json::write_members<MEMBERS>(w, t); }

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
  // Stopping a timer that was never started publishes zero seconds.
  const double elapsed = started_at_ ? rt::secs_f64(rt::mono_now() - *started_at_) : 0.0;
  started_at_.reset();
  tx_.send(TimerState{false, elapsed});
}

rt::Task<double> Timer::elapsed_secs() {
  auto g = co_await lock_.lock();
  // Reads zero while stopped, so records taken then carry elapsed 0.
  co_return started_at_ ? rt::secs_f64(rt::mono_now() - *started_at_) : 0.0;
}

rt::Task<void> Timer::tick() {
  auto g = co_await lock_.lock();
  // While stopped, a tick publishes nothing, so the last stop value stays visible.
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
