#pragma once
// Usage events as sent: the property check, the payload and the batch body.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "halvo/rt/json.hpp"
#include "halvo/rt/time.hpp"
#include "halvo/telemetry/uuid.hpp"

namespace halvo::telemetry {

struct TrackPayload {
  std::string event;
  std::string anonymous_id;     // hyphenated lower-case
  rt::json::Value properties;   // always an object holding "version"
  std::string timestamp;        // RFC 3339 UTC, exactly three fractional digits

  bool operator==(const TrackPayload&) const = default;
};

// Health and personal keys that never leave the machine (compared ignoring ASCII case).
inline constexpr std::array<std::string_view, 21> FORBIDDEN_PROPERTY_KEYS = {
    "bpm",         "heartrate",    "heart_rate", "hrv",      "rmssd",     "sdnn",      "pnn50",
    "baevsky",     "rrintervals",  "rr_intervals", "sessiondata", "session_data", "recording", "email",
    "name",        "username",     "user_name",  "ip",       "ipaddress", "geo",       "location"};

// Key reported for an object with more than this many top-level keys.
inline constexpr std::size_t MAX_PROPERTY_KEYS = 19;
inline constexpr std::string_view TOO_MANY_KEYS = "__too_many_keys__";

// The refused key as the caller wrote it, or nothing. Non-objects pass (they are replaced).
// Refused keys are found at any depth: in objects inside objects and inside arrays.
std::optional<std::string> check_properties(const rt::json::Value& properties);

// The caller's properties with "version" set to `app_version` (non-objects become
// {"version": app_version}).
TrackPayload build_payload(std::string_view event, const Uuid& anon_id, rt::json::Value properties,
                           std::string_view app_version, rt::SystemTime at);

rt::json::Ordered to_json(const TrackPayload& p);
// A compact JSON array of the payloads in order.
std::string batch_body(const std::vector<TrackPayload>& batch);

}  // namespace halvo::telemetry
