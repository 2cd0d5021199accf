/*
 * Tests for the payload helpers. `check_properties` returns the first refused key, or
 * `TOO_MANY_KEYS` when the top level has 20 keys or more. `build_payload` turns an event into a
 * `TrackPayload`: it normalises the properties object, forces `version` and truncates the
 * timestamp to milliseconds. `batch_body` serialises queued payloads as one compact JSON array.
 * Fixed identifier and time values keep every expected string exact.
 */
#include <gtest/gtest.h>

#include "halvo/rt/log.hpp"
#include "halvo/telemetry/payload.hpp"

using namespace halvo;
using namespace halvo::telemetry;
using rt::json::Value;

namespace {

const Uuid ID = *parse_uuid("0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9");
const rt::SystemTime AT = *rt::parse_rfc3339("2025-01-31T12:34:56.789Z");

// Builds an object with `n` keys `k100`, `k101`, …; none matches a refused name, so only the key
// count can trigger a refusal.
Value harmless_keys(int n) {
  Value v = Value::object();
  for (int i = 0; i < n; ++i) v["k" + std::to_string(100 + i)] = i;
  return v;
}

// Matching ignores ASCII case only and needs the whole key, so `bpm_zone` passes. Top-level keys
// are checked in byte order before any nested value: upper-case letters sort first, so `Location`
// beats `email`. Nested values are then searched depth first in key order. The 20-key limit
// applies only at the top level and is checked before names. Non-object inputs are never refused.
TEST(Payload, PropertyCheck) {
  struct Case {
    const char* name;
    Value properties;
    std::optional<std::string> refused;
  };
  Value twenty_with_bpm = harmless_keys(19);
  twenty_with_bpm["bpm"] = 72;
  Value nested_wide = Value::object();
  nested_wide["inner"] = harmless_keys(25);
  const Case cases[] = {
      {"null", Value(), std::nullopt},
      {"number", Value(72), std::nullopt},
      {"string", Value("bpm"), std::nullopt},
      {"top-level array (replaced anyway)", Value::parse(R"([{"bpm": 72}])"), std::nullopt},
      {"empty object", Value::object(), std::nullopt},
      {"harmless", Value::parse(R"({"theme_id": "dark", "version": "9"})"), std::nullopt},
      {"capital BPM named as written", Value::parse(R"({"BPM": 72})"), "BPM"},
      {"mixed case", Value::parse(R"({"Heart_Rate": 72})"), "Heart_Rate"},
      {"first in byte order", Value::parse(R"({"email": "a@b", "Location": "x"})"), "Location"},
      {"longer key is not refused", Value::parse(R"({"bpm_zone": 1, "names": 2, "hr": 3})"), std::nullopt},
      {"every table entry counts", Value::parse(R"({"ipaddress": "1.2.3.4"})"), "ipaddress"},
      {"no Unicode folding", Value::parse("{\"\xC4\xB1p\": 1}"), std::nullopt},  // dotless i
      {"nested object", Value::parse(R"({"data": {"bpm": 72}})"), "bpm"},
      {"deeply nested", Value::parse(R"({"a": {"b": {"c": {"RMSSD": 1}}}})"), "RMSSD"},
      {"object inside an array", Value::parse(R"({"list": [1, {"x": 1}, {"user_name": "u"}]})"), "user_name"},
      {"arrays inside arrays", Value::parse(R"({"a": [[[{"geo": 1}]]]})"), "geo"},
      {"depth first in key order", Value::parse(R"({"a": {"z": {"name": 1}}, "b": {"email": 1}})"), "name"},
      {"top level before nested values", Value::parse(R"({"a": {"sdnn": 1}, "Ip": 2})"), "Ip"},
      {"refused word as a value is fine", Value::parse(R"({"kind": "bpm", "list": ["email"]})"), std::nullopt},
      {"19 keys", harmless_keys(19), std::nullopt},
      {"20 keys", harmless_keys(20), std::string(TOO_MANY_KEYS)},
      {"20 keys, one refused: the count wins", twenty_with_bpm, std::string(TOO_MANY_KEYS)},
      {"key limit is top level only", nested_wide, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(check_properties(c.properties), c.refused) << c.name;
}

// Each pass stores a new object under `n` and moves `cur` into it, giving 20000 levels; the check
// must still reach `hrv` at the bottom and return it.
TEST(Payload, DeepNestingDoesNotOverflow) {
  Value v = Value::object();
  Value* cur = &v;
  for (int i = 0; i < 20000; ++i) cur = &((*cur)["n"] = Value::object());
  (*cur)["hrv"] = 1;
  EXPECT_EQ(check_properties(v), "hrv");
}

// Any non-object input becomes an empty object before `version` is set. Only the exact lower-case
// `version` key is overridden, with a debug record; `Version` stays beside it. Output keys sort by
// byte, so `B` comes before `a`, and floats keep their `.0`.
TEST(Payload, PropertiesForms) {
  struct Case {
    const char* name;
    Value properties;
    const char* sent;
    bool override_logged;
  };
  const Case cases[] = {
      {"version overridden", Value::parse(R"({"version": "9.9"})"), R"({"version":"0.1.1"})", true},
      {"Version kept beside", Value::parse(R"({"Version": 2})"), R"({"Version":2,"version":"0.1.1"})", false},
      {"keys sorted by byte", Value::parse(R"({"b": 1, "a": [2], "B": null})"), R"({"B":null,"a":[2],"b":1,"version":"0.1.1"})", false},
      {"empty object", Value::object(), R"({"version":"0.1.1"})", false},
      {"null replaced", Value(), R"({"version":"0.1.1"})", false},
      {"number replaced", Value(3.5), R"({"version":"0.1.1"})", false},
      {"string replaced", Value("text"), R"({"version":"0.1.1"})", false},
      {"array replaced", Value::parse(R"([{"bpm": 1}])"), R"({"version":"0.1.1"})", false},
      {"floats in our form", Value::parse(R"({"x": 72.0})"), R"({"version":"0.1.1","x":72.0})", false},
  };
  for (const auto& c : cases) {
    rt::LogCapture cap;
    const TrackPayload p = build_payload("ev", ID, c.properties, "0.1.1", AT);
    EXPECT_EQ(rt::json::dump(p.properties), c.sent) << c.name;
    EXPECT_EQ(cap.contains(rt::LogLevel::debug, "halvo_telemetry::payload",
                           "telemetry: overriding caller-supplied 'version' on event 'ev'"),
              c.override_logged)
        << c.name;
  }
}

// Fractions are cut, not rounded: `.999999999` becomes `.999` and `.0059` becomes `.005`. An
// offset is folded into UTC: 14:34 at +02:00 is sent as 12:34, and `.5` becomes `.500`.
TEST(Payload, TimestampsHaveExactlyThreeDigitsTruncated) {
  struct Case {
    const char* at;
    const char* sent;
  };
  const Case cases[] = {
      {"2025-01-31T12:34:56.789Z", "2025-01-31T12:34:56.789Z"},
      {"2025-01-31T12:34:56Z", "2025-01-31T12:34:56.000Z"},
      {"2025-01-31T12:34:56.999999999Z", "2025-01-31T12:34:56.999Z"},
      {"2025-01-31T12:34:56.000000001Z", "2025-01-31T12:34:56.000Z"},
      {"2025-01-31T12:34:56.0059Z", "2025-01-31T12:34:56.005Z"},
      {"2025-01-31T14:34:56.5+02:00", "2025-01-31T12:34:56.500Z"},
  };
  for (const auto& c : cases) {
    auto at = rt::parse_rfc3339(c.at);
    ASSERT_TRUE(at) << c.at;
    EXPECT_EQ(build_payload("e", ID, Value::object(), "1", *at).timestamp, c.sent) << c.at;
  }
}

// An empty batch is `[]`. Event names are JSON-escaped, and adding 1 ms moves `.789` to `.790`.
TEST(Payload, BatchBodyIsACompactArrayInQueueOrder) {
  std::vector<TrackPayload> batch;
  EXPECT_EQ(batch_body(batch), "[]");
  batch.push_back(build_payload("install", ID, Value::parse(R"({"os": "linux"})"), "0.1.1", AT));
  batch.push_back(build_payload("Odd Name \xE2\x80\x94 \"q\"", ID, Value(), "0.1.1", AT + std::chrono::milliseconds(1)));
  EXPECT_EQ(batch_body(batch),
            R"([{"event":"install","anonymousId":"0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9",)"
            R"("properties":{"os":"linux","version":"0.1.1"},"timestamp":"2025-01-31T12:34:56.789Z"},)"
            "{\"event\":\"Odd Name \xE2\x80\x94 \\\"q\\\"\",\"anonymousId\":\"0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9\","
            R"("properties":{"version":"0.1.1"},"timestamp":"2025-01-31T12:34:56.790Z"}])");
}

}  // namespace
