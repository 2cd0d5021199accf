/*
 * SessionRecorder holds a session id, start time, records and an active flag. create makes an
 * active recorder, and push only appends while active, so stop freezes the records. encode_active
 * writes the recovery JSON with its keys in byte order. decode_active rebuilds an inactive
 * recorder from that text; it tolerates a missing id or start time but rejects bad records.
 * load_active_file reads the file and decodes it.
 */
#include "halvo/core/session/recorder.hpp"

#include <system_error>

#include "halvo/rt/files.hpp"

namespace halvo::core {

namespace json = rt::json;
namespace fs = std::filesystem;

SessionRecorder SessionRecorder::create() {
  // The id has one-second resolution, so two sessions created in the same second share an id.
  std::string id = "session_" + rt::format_utc(rt::system_now(), "%Y%m%d_%H%M%S");
  return SessionRecorder(std::move(id), rt::system_now(), {}, true);
}

SessionRecorder::SessionRecorder(std::string id, rt::SystemTime start, std::vector<SessionRecord> recs, bool act)
    : session_id(std::move(id)), start_time(start), records(std::move(recs)), active(act) {}

void SessionRecorder::push(SessionRecord r) {
  if (active) records.push_back(std::move(r));
}

SessionSummary SessionRecorder::stop() {
  active = false;
  return summary();
}

SessionSummary SessionRecorder::summary() const { return summarize(session_id, start_time, records); }

std::string SessionRecorder::encode_active() const {
  std::string out;
  // The estimate is meant to avoid reallocation while encoding; only capacity, never output,
  // depends on it.
  out.reserve(256 + records.size() * 288);  // a record with two intervals takes about 260 bytes
  json::Writer w(out);
  // Keys in ascending byte order, as the generic form sorts them.
  w.begin_object();
  w.key("records");
  w.begin_array();
  for (const auto& r : records) write_json_sorted(w, r);
  w.end_array();
  w.key("session_id");
  w.string(session_id);
  w.key("start_time");
  w.string(rt::rfc3339(start_time));
  w.end_object();
  return out;
}

rt::Status SessionRecorder::write_active_file(const fs::path& path) const {
  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return rt::Status::failure(ec.message());
  }
  if (auto ec = rt::write_file_atomic(path, encode_active())) return rt::Status::failure(ec.message());
  return rt::Status::success();
}

rt::Result<SessionRecorder> SessionRecorder::decode_active(std::string_view text) {
  json::Value top;
  try {
    top = json::parse_strict(text);
  } catch (const json::DecodeError& e) {
    return rt::Result<SessionRecorder>::failure(e.what());
  }
  if (!top.is_object())
    return rt::Result<SessionRecorder>::failure("invalid type: " + json::type_name(top) + ", expected a map");

  // A missing or non-string id falls back to "recovered", and a missing or unparseable start time
  // falls back to the current time.
  std::string id = "recovered";
  if (auto it = top.find("session_id"); it != top.end() && it->is_string()) id = it->get<std::string>();

  rt::SystemTime start = rt::system_now();
  if (auto it = top.find("start_time"); it != top.end() && it->is_string())
    if (auto t = rt::parse_rfc3339(it->get_ref<const std::string&>())) start = *t;

  auto it = top.find("records");
  const json::Value none;
  // A missing records key becomes a null value, so it fails the array check with the same message
  // as a wrongly typed one.
  const json::Value& recs = it == top.end() ? none : *it;
  if (!recs.is_array())
    return rt::Result<SessionRecorder>::failure("invalid type: " + json::type_name(recs) +
                                                ", expected a sequence at key `records`");
  std::vector<SessionRecord> out;
  out.reserve(recs.size());
  for (std::size_t i = 0; i < recs.size(); ++i) {
    try {
      out.push_back(record_from_json(recs[i]));
    } catch (const json::DecodeError& e) {
      // The first bad record fails the whole load, and its index is appended to the message.
      return rt::Result<SessionRecorder>::failure(std::string(e.what()) + " in record " + std::to_string(i));
    }
  }
  // Decoded recorders are inactive, so nothing more can be pushed to them.
  return SessionRecorder(std::move(id), start, std::move(out), false);
}

rt::Result<SessionRecorder> SessionRecorder::load_active_file(const fs::path& path) {
  auto text = rt::read_file_or_error(path);
  if (!text) return rt::Result<SessionRecorder>::failure(text.error());
  return decode_active(text.value());
}

}  // namespace halvo::core
