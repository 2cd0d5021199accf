#pragma once
// Shared fixtures of the session tests.
#include "halvo/rt/testing.hpp"
#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "halvo/core/session/manager.hpp"
#include "halvo/core/session/record.hpp"
#include "halvo/rt/files.hpp"
#include "halvo/rt/time.hpp"

namespace halvo::core::testing {

namespace fs = std::filesystem;

inline rt::SystemTime at(std::string_view rfc3339) {
  auto t = rt::parse_rfc3339(rfc3339);
  EXPECT_TRUE(t.has_value()) << rfc3339;
  return t.value_or(rt::SystemTime{});
}

using halvo::rt::TempDir;

inline std::string read(const fs::path& p) { return rt::read_file(p).value_or("<unreadable>"); }

inline void write(const fs::path& p, std::string_view text) { ASSERT_FALSE(rt::write_file_atomic(p, text)); }

// The tree forms the session files' writers replaced, kept as their reference: declaration
// order (an ordered tree) or sorted keys (a generic one, which sorts by itself).
template <class J, class T>
J optional_json(const std::optional<T>& v) {
  return v ? J(*v) : J(nullptr);
}

template <class J>
J record_tree(const SessionRecord& r) {
  J raw_bytes = J::array();
  for (auto b : r.raw_bytes) raw_bytes.push_back(b);
  J raw_rr = nullptr;
  if (r.raw_rr) {
    raw_rr = J::array();
    for (double v : *r.raw_rr) raw_rr.push_back(v);
  }
  J o = J::object();
  o["timestamp"] = rt::rfc3339(r.timestamp);
  o["elapsedSecs"] = r.elapsed_secs;
  o["bpm"] = r.bpm;
  o["sensorContact"] = r.sensor_contact;
  o["energyExpended"] = optional_json<J>(r.energy_expended);
  o["rawRr"] = std::move(raw_rr);
  o["rawBytes"] = std::move(raw_bytes);
  o["stress"] = optional_json<J>(r.stress);
  o["rmssd"] = optional_json<J>(r.rmssd);
  o["sdnn"] = optional_json<J>(r.sdnn);
  o["pnn50"] = optional_json<J>(r.pnn50);
  return o;
}

inline rt::json::Ordered summary_tree(const SessionSummary& s) {
  using J = rt::json::Ordered;
  J o = J::object();
  o["sessionId"] = s.session_id;
  o["startTime"] = rt::rfc3339(s.start_time);
  o["endTime"] = rt::rfc3339(s.end_time);
  o["durationSecs"] = s.duration_secs;
  o["avgBpm"] = s.avg_bpm;
  o["maxBpm"] = s.max_bpm;
  o["minBpm"] = s.min_bpm;
  o["peakStress"] = optional_json<J>(s.peak_stress);
  o["avgStress"] = optional_json<J>(s.avg_stress);
  o["recordCount"] = s.record_count;
  return o;
}

// The session tests read the manager's records by the constant; its text is pinned here.
static_assert(SESSION_LOG_TARGET == "halvo_core::session::manager");

// While alive, atomic writes fail between the temporary file and the rename.
using CrashBeforeRename = rt::FailBeforeRename;

inline SessionRecord record(std::string_view ts, std::uint16_t bpm, std::optional<double> stress = std::nullopt) {
  SessionRecord r;
  r.timestamp = at(ts);
  r.bpm = bpm;
  r.stress = stress;
  r.raw_bytes = {0x00, static_cast<std::uint8_t>(bpm & 0xFF)};
  return r;
}

// Sessions whose files are hard to write byte for byte: no records, every optional absent,
// empty and non-finite values, the largest numbers, every fraction width and dates before
// 1970, identifiers that need escapes or replacement.
struct TrickySession {
  const char* label;
  std::string id;
  rt::SystemTime start;
  std::vector<SessionRecord> records;
};
inline std::vector<TrickySession> tricky_sessions() {
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  const auto start = at("2026-03-01T10:15:30Z");
  SessionRecord bare;  // everything absent or zero, at the epoch
  SessionRecord full = record("2026-03-01T10:15:42.501234500Z", 65535, 41.2);
  full.elapsed_secs = 1e21;
  full.sensor_contact = true;
  full.energy_expended = 65535;
  full.raw_rr = std::vector<double>{812.0, 790.54, 0.1, 5e-324, 1e16, 123456789012345678.0};
  full.raw_bytes = {0, 255, 16, 72, 0x7f, 0x80};
  full.rmssd = 0.0;
  full.sdnn = -0.0;
  full.pnn50 = 100.0;
  SessionRecord odd = record("1969-07-20T20:17:40.5Z", 0, nan);
  odd.elapsed_secs = -inf;
  odd.raw_rr = std::vector<double>{};
  odd.raw_bytes.clear();
  odd.rmssd = inf;
  odd.sdnn = nan;
  odd.pnn50 = 1.5e-7;
  SessionRecord micro = record("2026-03-01T10:15:43.000001Z", 72, -3.14);
  micro.raw_rr = std::vector<double>{nan, -inf, 1000.0};
  micro.energy_expended = 0;
  return {
      {"no records", "session_20260301_101530", start, {}},
      {"one bare record", "s", start, {bare}},
      {"every value form", "session_x", start, {full, odd, micro, bare}},
      {"only non-finite stress: no peak, no average", "nan", start, {odd, odd}},
      {"identifier with escapes and invalid UTF-8", std::string("q\"b\\s\n\t\x01 \xc3\xa9 \xff\xfe end"),
       at("1901-12-13T20:45:52.000001Z"), {micro}},
  };
}

}  // namespace halvo::core::testing
