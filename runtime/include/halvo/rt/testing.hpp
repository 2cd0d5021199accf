#pragma once
// Test support: virtual time for the whole process while alive.
#include "halvo/rt/time.hpp"

namespace halvo::rt {

class VirtualTime {
 public:
  // Starts at the real monotonic time; `system_now()` starts at `system_start`.
  explicit VirtualTime(SystemTime system_start = SystemTime(std::chrono::seconds(1'704'164'645)));  // 2024-01-02T03:04:05Z
  ~VirtualTime();
  VirtualTime(const VirtualTime&) = delete;
  VirtualTime& operator=(const VirtualTime&) = delete;
  // Moves the clock and wakes due timers, without running anything (Runtime::advance also runs).
  static void advance_clock(Duration d);
};

}  // namespace halvo::rt
