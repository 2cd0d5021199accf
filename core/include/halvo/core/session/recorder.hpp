#pragma once
// The in-memory recording of one session and its crash-recovery file "active_session.json".
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "halvo/core/session/export_format.hpp"
#include "halvo/rt/result.hpp"
#include "halvo/core/session/record.hpp"

namespace halvo::core {

inline constexpr std::string_view ACTIVE_SESSION_FILE = "active_session.json";

class SessionRecorder {
 public:
  // A new, active, empty recorder: "session_" + the UTC wall clock as %Y%m%d_%H%M%S.
  static SessionRecorder create();
  SessionRecorder(std::string session_id, rt::SystemTime start_time, std::vector<SessionRecord> records,
                  bool active);

  // Appends while active; ignored afterwards.
  void push(SessionRecord r);
  // Makes the recorder inactive and returns its summary (again on a second call).
  SessionSummary stop();
  SessionSummary summary() const;

  // Writes the whole recording atomically (the previous file stays whole if the write fails).
  rt::Status write_active_file(const std::filesystem::path& path) const;
  // Reads a recovery file into a new, inactive recorder.
  static rt::Result<SessionRecorder> load_active_file(const std::filesystem::path& path);

  // The recovery-file text: compact, keys in ascending byte order.
  std::string encode_active() const;
  static rt::Result<SessionRecorder> decode_active(std::string_view text);

  std::string session_id;
  rt::SystemTime start_time{};
  std::vector<SessionRecord> records;
  bool active = true;
  // Session files this recording has been saved to, so a second save replaces its own file
  // and never another session's.
  std::map<ExportFormat, std::filesystem::path> saved_files;
};

}  // namespace halvo::core
