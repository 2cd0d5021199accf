#pragma once
// Time: the controllable clock and the time texts.
//
// Production reads the monotonic and the system clock. Tests switch the process to virtual
// time (`VirtualTime`, in the test support), and from then on `mono_now()` and `system_now()`
// move only when the test advances them; every sleep, time-out and ticker of the runtime fires
// by that time.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace halvo::rt {

using Instant = std::chrono::steady_clock::time_point;
using SystemTime = std::chrono::system_clock::time_point;  // nanosecond resolution on Linux
using Duration = std::chrono::nanoseconds;

Instant mono_now();
SystemTime system_now();

// Seconds of a monotonic duration: whole seconds plus nanoseconds / 1e9, as a double.
double secs_f64(Duration d);

bool virtual_time_active();

// RFC 3339, UTC, "Z" and a fraction of exactly 0, 3, 6 or 9 digits (the fewest that hold
// the nanoseconds): "2024-01-02T03:04:05Z", "2024-01-02T03:04:05.678Z".
std::string rfc3339(SystemTime t);
// The same with "+00:00" in place of "Z".
std::string rfc3339_offset(SystemTime t);
// The same two texts appended to `out` (for files of many records).
void append_rfc3339(std::string& out, SystemTime t);
void append_rfc3339_offset(std::string& out, SystemTime t);
// Exactly three digits, truncated: "2024-01-02T03:04:05.678Z".
std::string rfc3339_millis(SystemTime t);
// Any RFC 3339 date-time with an offset ("Z", "z", "+hh:mm", "-hh:mm"); nullopt when invalid.
std::optional<SystemTime> parse_rfc3339(std::string_view text);
// strftime pattern in UTC ("%Y%m%d_%H%M%S").
std::string format_utc(SystemTime t, const char* pattern);

}  // namespace halvo::rt
