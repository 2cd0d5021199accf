#pragma once
// Session files: the CSV and JSON exports, the automatic save into the sessions folder and the
// listing of that folder.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "halvo/core/session/export_format.hpp"
#include "halvo/rt/result.hpp"
#include "halvo/core/session/record.hpp"
#include "halvo/core/session/recorder.hpp"

namespace halvo::core {

struct SessionFileInfo {
  std::string session_id;  // file name without its last extension
  std::string path;
  std::string format;  // "csv" or "json"
  std::uint64_t size_bytes = 0;
  rt::SystemTime created_at{};

  bool operator==(const SessionFileInfo&) const = default;
};
rt::json::Ordered to_json(const SessionFileInfo& f);

// Each RR value with one decimal ("812.0").
std::vector<std::string> format_rr_values(std::span<const double> rr);
// Two lower-case hex digits per byte, no separator ("ab0c").
std::string hex_bytes(std::span<const std::uint8_t> bytes);
// One CSV row, without its line feed.
std::string csv_row(const SessionRecord& r);

// Whole file texts.
std::string session_csv(const std::vector<SessionRecord>& records);
std::string session_json(const std::vector<SessionRecord>& records, const SessionSummary& summary);

// Both write atomically (temporary file beside the target, flush, rename).
rt::Status write_session_csv(const std::vector<SessionRecord>& records, const std::filesystem::path& path);
rt::Status write_session_json(const std::vector<SessionRecord>& records, const SessionSummary& summary,
                              const std::filesystem::path& path);

// A session identifier that may become a file name: ASCII letters, digits, "_", "-", ".",
// not empty, not "." or "..".
bool is_plain_session_id(std::string_view id);

// Saves the recording as "<id>.<ext>" in `sessions_dir` (created when missing). A name that
// belongs to another session's file gets "_2", "_3", ... before the extension; the recording's
// own earlier file of that format is replaced. Logs the outcome; the path, or nullopt on failure.
std::optional<std::string> save_session(const std::filesystem::path& sessions_dir, SessionRecorder& recorder,
                                        ExportFormat format);

// The session files of `sessions_dir`, newest creation time first (birth time where the file
// system keeps one, else the modification time); [] when the folder cannot be listed.
std::vector<SessionFileInfo> list_sessions(const std::filesystem::path& sessions_dir);

// An export target chosen by the interface: an absolute path that is missing or a regular file
// (a symbolic link is refused, not followed).
rt::Status check_export_target(const std::filesystem::path& path);

}  // namespace halvo::core
