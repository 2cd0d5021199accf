#pragma once
// The session timer: a latest-value channel of TimerState, ten publishes a second while running.
#include <chrono>
#include <memory>
#include <optional>

#include "halvo/rt/json.hpp"
#include "halvo/rt/sync.hpp"
#include "halvo/rt/time.hpp"
#include "halvo/rt/watch.hpp"

namespace halvo::core {

inline constexpr std::chrono::milliseconds TIMER_TICK_PERIOD{100};

struct TimerState {
  bool running = false;
  double elapsed_secs = 0.0;

  bool operator==(const TimerState&) const = default;
};

// {"running","elapsedSecs"}; a non-finite elapsedSecs is null.
void write_json(rt::json::Writer& w, const TimerState& t);

class Timer {
 public:
  using Receiver = rt::Watch<TimerState>::Receiver;

  Timer();

  Receiver subscribe() const { return rx_; }
  // The last published value (while running, at most one tick old).
  TimerState state() const { return rx_.borrow(); }

  // Restarts from zero and publishes {true, 0}.
  rt::Task<void> start();
  // Publishes {false, elapsed} ({false, 0} when not running).
  rt::Task<void> stop();
  // Exact seconds since the start (0 when stopped); publishes nothing.
  rt::Task<double> elapsed_secs();
  // One step of the tick loop: publishes {true, elapsed} while running. The publish happens
  // under the lock, so a tick can never publish "running" after a stop has published "stopped".
  rt::Task<void> tick();

 private:
  rt::Watch<TimerState>::Sender tx_;
  Receiver rx_;  // kept for life: the channel always has a receiver
  rt::AsyncMutex lock_;
  std::optional<rt::Instant> started_at_;
};

// Never ends: a 100 ms fixed-rate ticker driving Timer::tick.
rt::Task<void> timer_tick_task(std::shared_ptr<Timer> timer);

}  // namespace halvo::core
