/*
 * Turns deadlines into selectables over the shared timer registry: a Deadline or a Ticker
 * registers its instant, or reports ready when that instant has passed, and unregisters at the
 * instant it registered.
 */
#include "halvo/rt/deadline.hpp"

#include "clock_impl.hpp"

namespace halvo::rt {

bool Deadline::ready_or_register(const detail::WaiterPtr& w) {
  return detail::TimerRegistry::get().add_unless_due(at_, w);
}
void Deadline::unregister(const detail::Waiter* w) { detail::TimerRegistry::get().remove(at_, w); }

Task<void> sleep_until(Instant at) {
  Deadline d(at);
  co_await wait_ready(d);
}
Task<void> sleep(Duration d) { co_await sleep_until(mono_now() + d); }

Ticker::Ticker(Duration period) : period_(period), next_(mono_now()) {}

bool Ticker::ready_or_register(const detail::WaiterPtr& w) {
  // next_ moves on at each tick, so the registered instant is kept for unregister to find the
  // entry.
  registered_at_ = next_;
  return detail::TimerRegistry::get().add_unless_due(next_, w);
}
void Ticker::unregister(const detail::Waiter* w) { detail::TimerRegistry::get().remove(registered_at_, w); }

bool Ticker::try_tick() {
  if (mono_now() < next_) return false;
  next_ += period_;
  return true;
}

Task<Instant> Ticker::tick() {
  co_await wait_ready(*this);
  Instant at = next_;
  next_ += period_;
  co_return at;
}

}  // namespace halvo::rt
