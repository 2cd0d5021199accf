#include "halvo/core/session/record.hpp"

#include <chrono>
#include <limits>

namespace halvo::core {

namespace json = rt::json;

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
      sum += r.bpm;
      lo = std::min(lo, r.bpm);
      hi = std::max(hi, r.bpm);
    }
    s.avg_bpm = static_cast<double>(sum) / static_cast<double>(records.size());
    s.min_bpm = lo;
    s.max_bpm = hi;
  }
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

template <class J, class T>
J opt(const std::optional<T>& v) {
  return v ? J(*v) : J(nullptr);
}

// Insertion order is declaration order; a sorted `Value` reorders it by itself.
template <class J>
J record_json(const SessionRecord& r) {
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
  o["energyExpended"] = opt<J>(r.energy_expended);
  o["rawRr"] = std::move(raw_rr);
  o["rawBytes"] = std::move(raw_bytes);
  o["stress"] = opt<J>(r.stress);
  o["rmssd"] = opt<J>(r.rmssd);
  o["sdnn"] = opt<J>(r.sdnn);
  o["pnn50"] = opt<J>(r.pnn50);
  return o;
}

template <class T>
std::vector<T> array_of(const json::Value& v, std::string_view key) {
  if (!v.is_array()) json::detail::bad_type(v, "a sequence", key);
  std::vector<T> out;
  out.reserve(v.size());
  for (const auto& e : v) out.push_back(json::as<T>(e, key));
  return out;
}

}  // namespace

json::Ordered to_json(const SessionRecord& r) { return record_json<json::Ordered>(r); }
json::Value to_json_sorted(const SessionRecord& r) { return record_json<json::Value>(r); }

json::Ordered to_json(const SessionSummary& s) {
  json::Ordered o = json::Ordered::object();
  o["sessionId"] = s.session_id;
  o["startTime"] = rt::rfc3339(s.start_time);
  o["endTime"] = rt::rfc3339(s.end_time);
  o["durationSecs"] = s.duration_secs;
  o["avgBpm"] = s.avg_bpm;
  o["maxBpm"] = s.max_bpm;
  o["minBpm"] = s.min_bpm;
  o["peakStress"] = opt<json::Ordered>(s.peak_stress);
  o["avgStress"] = opt<json::Ordered>(s.avg_stress);
  o["recordCount"] = s.record_count;
  return o;
}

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
