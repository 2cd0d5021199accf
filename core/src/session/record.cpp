/*
 * Computes session summaries and converts records and summaries to and from JSON. Output is table
 * driven. Each table entry pairs a key with a lambda that writes one field, and write_members
 * walks a table in its order. The same record entries exist in declaration order for write_json
 * and in key order for write_json_sorted, which the recovery file uses. record_from_json reads a
 * record back and throws DecodeError on missing or mistyped required fields.
 */
#include "halvo/core/session/record.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>

namespace halvo::core {

namespace json = rt::json;

// With no records, end_time equals start_time and the bpm fields keep their defaults. Otherwise
// the duration is truncated to whole milliseconds. For bpm 60, 70 and 80, the result is avg 70,
// min 60 and max 80.
SessionSummary summarize(const std::string& session_id, rt::SystemTime start_time,
                         const std::vector<SessionRecord>& records) {
  SessionSummary s;
  s.session_id = session_id;
  s.start_time = start_time;
  s.end_time = start_time;
  s.record_count = records.size();
  if (!records.empty()) {
    s.end_time = records.back().timestamp;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(s.end_time - s.start_time);
    s.duration_secs = static_cast<double>(ms.count()) / 1000.0;
    std::uint64_t sum = 0;
    std::uint16_t lo = std::numeric_limits<std::uint16_t>::max();
    std::uint16_t hi = 0;
    for (const auto& r : records) {
      // A 64-bit sum of 16-bit values cannot overflow for any realistic record count.
      sum += r.bpm;
      lo = std::min(lo, r.bpm);
      hi = std::max(hi, r.bpm);
    }
    s.avg_bpm = static_cast<double>(sum) / static_cast<double>(records.size());
    s.min_bpm = lo;
    s.max_bpm = hi;
  }
  // Stress is averaged only over records that carry it. Stress 0.2, none and 0.6 give avg 0.4 and
  // peak 0.6. With no stress values, both stay unset.
  double stress_sum = 0.0;
  std::size_t stress_n = 0;
  double peak = -std::numeric_limits<double>::infinity();
  for (const auto& r : records) {
    if (!r.stress) continue;
    stress_sum += *r.stress;
    ++stress_n;
    if (*r.stress > peak) peak = *r.stress;  // NaN never wins
  }
  if (stress_n > 0) {
    s.avg_stress = stress_sum / static_cast<double>(stress_n);
    s.peak_stress = peak;
  }
  return s;
}

namespace {

// A non-array is reported through bad_type. Each element is converted with the key, so an element
// error names the field.
template <class T>
std::vector<T> array_of(const json::Value& v, std::string_view key) {
  if (!v.is_array()) json::detail::bad_type(v, "a sequence", key);
  std::vector<T> out;
  out.reserve(v.size());
  for (const auto& e : v) out.push_back(json::as<T>(e, key));
  return out;
}

}  // namespace

namespace {

// The date text is built in a buffer kept by the thread, so a record costs no allocation.
void time_string(json::Writer& w, rt::SystemTime t) {
  thread_local std::string text;
  text.clear();
  rt::append_rfc3339(text, t);
  w.string(text);
}

void rr_array(json::Writer& w, const std::optional<std::vector<double>>& rr) {
  // Returning w.null() is a void expression, so an absent list becomes JSON null rather than an
  // empty array.
  if (!rr) return w.null();
  w.begin_array();
  for (double v : *rr) w.number(v);
  w.end_array();
}

void bytes_array(json::Writer& w, const std::vector<std::uint8_t>& bytes) {
  w.begin_array();
  // Bytes are written as numbers, not as a string, and the reader reads them back as an array of
  // uint8.
  for (auto b : bytes) w.unsigned_number(b);
  w.end_array();
}

}  // namespace

namespace {

// The record's members in declaration order; the sorted form is the same list ordered by key.
using RecordMember = json::Member<SessionRecord>;
// This order is the field order of write_json's output.
constexpr RecordMember MEMBERS[] = {
    {"timestamp", [](json::Writer& w, const SessionRecord& r) { time_string(w, r.timestamp); }},
    {"elapsedSecs", [](json::Writer& w, const SessionRecord& r) { w.number(r.elapsed_secs); }},
    {"bpm", [](json::Writer& w, const SessionRecord& r) { w.unsigned_number(r.bpm); }},
    {"sensorContact", [](json::Writer& w, const SessionRecord& r) { w.boolean(r.sensor_contact); }},
    {"energyExpended", [](json::Writer& w, const SessionRecord& r) { w.optional_unsigned(r.energy_expended); }},
    {"rawRr", [](json::Writer& w, const SessionRecord& r) { rr_array(w, r.raw_rr); }},
    {"rawBytes", [](json::Writer& w, const SessionRecord& r) { bytes_array(w, r.raw_bytes); }},
    {"stress", [](json::Writer& w, const SessionRecord& r) { w.optional_number(r.stress); }},
    {"rmssd", [](json::Writer& w, const SessionRecord& r) { w.optional_number(r.rmssd); }},
    {"sdnn", [](json::Writer& w, const SessionRecord& r) { w.optional_number(r.sdnn); }},
    {"pnn50", [](json::Writer& w, const SessionRecord& r) { w.optional_number(r.pnn50); }},
};
// Sorted at compile time by byte comparison, so uppercase sorts first. "rawBytes" precedes "rawRr"
// because 'B' is less than 'R', and "sdnn" precedes "sensorContact".
constexpr auto SORTED_MEMBERS = [] {
  auto m = std::to_array(MEMBERS);
  std::sort(m.begin(), m.end(), [](const RecordMember& a, const RecordMember& b) { return a.key < b.key; });
  return m;
}();

// The listed order is the key order of the summary object.
constexpr json::Member<SessionSummary> SUMMARY_MEMBERS[] = {
    {"sessionId", [](json::Writer& w, const SessionSummary& s) { w.string(s.session_id); }},
    {"startTime", [](json::Writer& w, const SessionSummary& s) { time_string(w, s.start_time); }},
    {"endTime", [](json::Writer& w, const SessionSummary& s) { time_string(w, s.end_time); }},
    {"durationSecs", [](json::Writer& w, const SessionSummary& s) { w.number(s.duration_secs); }},
    {"avgBpm", [](json::Writer& w, const SessionSummary& s) { w.number(s.avg_bpm); }},
    {"maxBpm", [](json::Writer& w, const SessionSummary& s) { w.unsigned_number(s.max_bpm); }},
    {"minBpm", [](json::Writer& w, const SessionSummary& s) { w.unsigned_number(s.min_bpm); }},
    {"peakStress", [](json::Writer& w, const SessionSummary& s) { w.optional_number(s.peak_stress); }},
    {"avgStress", [](json::Writer& w, const SessionSummary& s) { w.optional_number(s.avg_stress); }},
    {"recordCount", [](json::Writer& w, const SessionSummary& s) { w.unsigned_number(s.record_count); }},
};

}  // namespace

void write_json(json::Writer& w, const SessionRecord& r) { json::write_members<MEMBERS>(w, r); }
void write_json_sorted(json::Writer& w, const SessionRecord& r) { json::write_members<SORTED_MEMBERS>(w, r); }
void write_json(json::Writer& w, const SessionSummary& s) { json::write_members<SUMMARY_MEMBERS>(w, s); }

// Required fields throw when missing or mistyped. Optional fields become nullopt when absent.
SessionRecord record_from_json(const json::Value& v) {
  json::ObjectReader<json::Value> in(v, "a session record");
  SessionRecord r;
  auto ts = in.required<std::string>("timestamp");
  auto parsed = rt::parse_rfc3339(ts);
  if (!parsed) throw json::DecodeError("invalid date-time \"" + ts + "\" at key `timestamp`");
  r.timestamp = *parsed;
  r.elapsed_secs = in.required<double>("elapsedSecs");
  r.bpm = in.required<std::uint16_t>("bpm");
  r.sensor_contact = in.required<bool>("sensorContact");
  // rawBytes must be present. A null value fails in array_of, unlike rawRr, where null or absence
  // means no intervals.
  const auto* bytes = in.find("rawBytes");
  if (!bytes) throw json::DecodeError("missing field `rawBytes`");
  r.raw_bytes = array_of<std::uint8_t>(*bytes, "rawBytes");
  r.energy_expended = in.optional<std::uint16_t>("energyExpended");
  if (const auto* rr = in.find("rawRr"); rr && !rr->is_null()) r.raw_rr = array_of<double>(*rr, "rawRr");
  r.stress = in.optional<double>("stress");
  r.rmssd = in.optional<double>("rmssd");
  r.sdnn = in.optional<double>("sdnn");
  r.pnn50 = in.optional<double>("pnn50");
  return r;
}

}  // namespace halvo::core
