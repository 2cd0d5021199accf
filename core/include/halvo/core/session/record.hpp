#pragma once
// One recorded sample of a session and the summary of a whole session, with their JSON forms.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "halvo/rt/json.hpp"
#include "halvo/rt/time.hpp"

namespace halvo::core {

struct SessionRecord {
  rt::SystemTime timestamp{};
  double elapsed_secs = 0.0;
  std::uint16_t bpm = 0;
  bool sensor_contact = false;
  std::optional<std::uint16_t> energy_expended;
  std::optional<std::vector<double>> raw_rr;  // milliseconds
  std::vector<std::uint8_t> raw_bytes;
  std::optional<double> stress;
  std::optional<double> rmssd;
  std::optional<double> sdnn;
  std::optional<double> pnn50;

  bool operator==(const SessionRecord&) const = default;
};

struct SessionSummary {
  std::string session_id;
  rt::SystemTime start_time{};
  rt::SystemTime end_time{};
  double duration_secs = 0.0;
  double avg_bpm = 0.0;
  std::uint16_t max_bpm = 0;
  std::uint16_t min_bpm = 0;
  std::optional<double> peak_stress;
  std::optional<double> avg_stress;
  std::uint64_t record_count = 0;

  bool operator==(const SessionSummary&) const = default;
};

// Summary of `records` under that identifier and start time.
SessionSummary summarize(const std::string& session_id, rt::SystemTime start_time,
                         const std::vector<SessionRecord>& records);

// JSON forms, written directly in the writer's style (session files hold thousands of records,
// and a tree of them would cost most of the time of writing one). Keys in declaration order
// (command results, the JSON export), or sorted (the recovery file).
void write_json(rt::json::Writer& w, const SessionRecord& r);
void write_json_sorted(rt::json::Writer& w, const SessionRecord& r);
void write_json(rt::json::Writer& w, const SessionSummary& s);

// Reads one record of the recovery file; throws rt::json::DecodeError.
SessionRecord record_from_json(const rt::json::Value& v);

}  // namespace halvo::core
