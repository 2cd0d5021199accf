/*
 * Reads and writes the two per-installation files under the telemetry folder. Every function
 * treats an empty data folder as no storage: loads return nothing and saves do nothing. Write
 * failures are logged and swallowed, so callers never see an error, only a missing value on the
 * next load.
 */
#include "halvo/telemetry/storage.hpp"

#include "halvo/rt/files.hpp"
#include "halvo/rt/json.hpp"
#include "halvo/rt/log.hpp"
#include "halvo/rt/utf8.hpp"
#include "text.hpp"

namespace halvo::telemetry {
namespace {
constexpr std::string_view TELEMETRY_STORAGE_LOG_TARGET = "halvo_telemetry::storage";
constexpr const char* ANON_ID_FILE = "anon_id";
constexpr const char* CONSENT_FILE = "consent.json";

void write_logged(const fs::path& path, std::string_view data, std::string_view what) {
  if (auto ec = rt::write_file_atomic(path, data))
    rt::log_warn(TELEMETRY_STORAGE_LOG_TARGET, "Failed to persist {} at {}: {}", what, path.string(), ec.message());
}
}  // namespace

fs::path telemetry_dir(const fs::path& data_dir) { return data_dir / TELEMETRY_DIR.name; }

// Callers do not check the result; a failure here shows up as the following file write failing and
// being logged.
void ensure_telemetry_dir(const fs::path& data_dir) {
  if (data_dir.empty()) return;
  const fs::path dir = telemetry_dir(data_dir);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) rt::log_warn(TELEMETRY_STORAGE_LOG_TARGET, "Failed to create telemetry dir {}: {}", dir.string(), ec.message());
}

std::optional<Uuid> load_anon_id(const fs::path& data_dir) {
  if (data_dir.empty()) return std::nullopt;
  auto text = rt::read_file(telemetry_dir(data_dir) / ANON_ID_FILE);
  if (!text || !rt::is_valid_utf8(*text)) return std::nullopt;
  // Trimming lets a file with a trailing newline still parse, since parse_uuid refuses any white
  // space.
  return parse_uuid(rt::trim_unicode_space(*text));
}

void save_anon_id(const fs::path& data_dir, const Uuid& id) {
  if (data_dir.empty()) return;
  ensure_telemetry_dir(data_dir);
  write_logged(telemetry_dir(data_dir) / ANON_ID_FILE, id.to_string(), "anon_id");
}

std::optional<bool> load_consent(const fs::path& data_dir) {
  if (data_dir.empty()) return std::nullopt;
  auto text = rt::read_file(telemetry_dir(data_dir) / CONSENT_FILE);
  if (!text) return std::nullopt;
  try {
    const auto doc = rt::json::parse_strict(*text);
    // Malformed JSON and a missing or non-boolean "optIn" both surface as DecodeError and become
    // nothing.
    return rt::json::ObjectReader(doc).required<bool>("optIn");
  } catch (const rt::json::DecodeError&) {
    return std::nullopt;
  }
}

void save_consent(const fs::path& data_dir, bool opt_in) {
  if (data_dir.empty()) return;
  ensure_telemetry_dir(data_dir);
  rt::json::Ordered doc;
  doc["optIn"] = opt_in;
  // The file holds a single pretty-printed object, {"optIn": true} or {"optIn": false}.
  write_logged(telemetry_dir(data_dir) / CONSENT_FILE, rt::json::dump_pretty(doc), "consent");
}

}  // namespace halvo::telemetry
