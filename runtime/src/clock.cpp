/*
 * Keeps one process-wide ordered queue of deadlines and their waiters, and serves the clock that
 * every task reads. In real time a background thread, started by the first registration, sleeps
 * until the earliest deadline and wakes what is due. In virtual time that thread idles and only
 * advance_to moves the clock and wakes waiters. Due waiters are taken out of the queue under the
 * mutex and woken after it is released.
 */
#include "clock_impl.hpp"

namespace halvo::rt {
namespace detail {

TimerRegistry& TimerRegistry::get() {
  static TimerRegistry r;
  return r;
}

// stop_ is set under the lock so that run, waiting on cv_, sees it when notified and leaves its
// loop before the join.
TimerRegistry::~TimerRegistry() {
  {
    std::lock_guard l(m_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

// Read without the lock: every task asks the time, and the real clock needs no guard.
Instant TimerRegistry::now() {
  if (!virtual_.load(std::memory_order_acquire)) return std::chrono::steady_clock::now();
  return Instant(Duration(vnow_.load(std::memory_order_acquire)));
}

// In virtual time the wall clock is the wall time given to enter_virtual plus the virtual time
// elapsed since then: entered at 12:00:00 and advanced 90 s, it reads 12:01:30.
SystemTime TimerRegistry::system_now() {
  if (!virtual_.load(std::memory_order_acquire)) return std::chrono::system_clock::now();
  std::lock_guard l(m_);
  return vsys_base_ + std::chrono::duration_cast<SystemTime::duration>(vnow() - vmono_base_);
}

bool TimerRegistry::is_virtual() { return virtual_.load(std::memory_order_acquire); }

bool TimerRegistry::add_unless_due(Instant at, const WaiterPtr& w) {
  std::unique_lock l(m_);
  Instant n = virtual_ ? vnow() : std::chrono::steady_clock::now();
  if (at <= n) return true;
  // first marks a new earliest deadline: with only 10 s queued, adding 5 s makes it true, and the
  // notify below makes run recompute its wait_until.
  bool first = q_.empty() || at < q_.begin()->first;
  // Most limits are "now + a fixed time", later than every one before: placed at the end at once.
  if (q_.empty() || !(at < q_.rbegin()->first)) q_.emplace_hint(q_.end(), at, w);
  else q_.emplace(at, w);
  if (!virtual_ && !thread_.joinable()) thread_ = std::thread([this] { run(); });
  l.unlock();
  if (first) cv_.notify_all();
  return false;
}

void TimerRegistry::remove(Instant at, const Waiter* w) {
  std::lock_guard l(m_);
  // Only the instant given at registration finds the entry; an entry already taken by take_due is
  // not found, and nothing happens.
  auto [lo, hi] = q_.equal_range(at);
  for (auto it = lo; it != hi; ++it)
    if (it->second.get() == w) {
      q_.erase(it);
      return;
    }
}

std::optional<Instant> TimerRegistry::earliest() {
  std::lock_guard l(m_);
  if (q_.empty()) return std::nullopt;
  return q_.begin()->first;
}

void TimerRegistry::enter_virtual(SystemTime system_start) {
  std::lock_guard l(m_);
  // The virtual clock starts at the real steady time, so instants computed before the switch stay
  // comparable; virtual_ is stored last, so a reader that sees it set also sees this start.
  const Instant start = std::chrono::steady_clock::now();
  vnow_.store(start.time_since_epoch().count(), std::memory_order_release);
  vmono_base_ = start;
  vsys_base_ = system_start;
  virtual_.store(true, std::memory_order_release);
  cv_.notify_all();
}

void TimerRegistry::leave_virtual() {
  {
    std::lock_guard l(m_);
    virtual_.store(false, std::memory_order_release);
  }
  cv_.notify_all();
}

void TimerRegistry::advance_to(Instant t) {
  std::vector<WaiterPtr> due;
  {
    std::lock_guard l(m_);
    if (!virtual_) return;
    // A t earlier than now leaves the clock as it is but still wakes what is due at now.
    if (t > vnow()) vnow_.store(t.time_since_epoch().count(), std::memory_order_release);
    take_due(vnow(), due);
  }
  WakeScope batch;
  for (auto& w : due) w->wake();
}

void TimerRegistry::take_due(Instant now, std::vector<WaiterPtr>& due) {
  while (!q_.empty() && q_.begin()->first <= now) {
    auto first = q_.begin();
    due.push_back(std::move(first->second));
    q_.erase(first);
  }
}

void TimerRegistry::run() {
  std::unique_lock l(m_);
  while (!stop_) {
    if (virtual_ || q_.empty()) {
      cv_.wait(l);
      continue;
    }
    auto at = q_.begin()->first;
    if (std::chrono::steady_clock::now() >= at) {
      std::vector<WaiterPtr> due;
      auto n = std::chrono::steady_clock::now();
      take_due(n, due);
      l.unlock();
      {
        WakeScope batch;
        for (auto& w : due) w->wake();
      }
      due.clear();  // the last references, outside the lock
      l.lock();
      continue;
    }
    cv_.wait_until(l, at);
  }
}

}  // namespace detail

Instant mono_now() { return detail::TimerRegistry::get().now(); }
SystemTime system_now() { return detail::TimerRegistry::get().system_now(); }
bool virtual_time_active() { return detail::TimerRegistry::get().is_virtual(); }

}  // namespace halvo::rt
