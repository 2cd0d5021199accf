#pragma once
// The two files of the "telemetry" folder: "anon_id" and "consent.json".
#include <filesystem>
#include <optional>

#include "halvo/rt/files.hpp"
#include "halvo/telemetry/uuid.hpp"

namespace halvo::telemetry {

namespace fs = std::filesystem;

// In the application-data folder; the telemetry reset removes it, the data wipe does not.
inline constexpr rt::AppDataEntry TELEMETRY_DIR{"telemetry", rt::AppDataEntry::Kind::folder};

// `data_dir` joined with TELEMETRY_DIR.
fs::path telemetry_dir(const fs::path& data_dir);
// Creates the folder and its parents; a failure is logged and the caller goes on.
void ensure_telemetry_dir(const fs::path& data_dir);
// Nothing (and no log line) when the file is missing, unreadable, not UTF-8 or no UUID.
std::optional<Uuid> load_anon_id(const fs::path& data_dir);
void save_anon_id(const fs::path& data_dir, const Uuid& id);
// Nothing (and no log line) when the file is missing or not an object with a boolean "optIn".
std::optional<bool> load_consent(const fs::path& data_dir);
void save_consent(const fs::path& data_dir, bool opt_in);

}  // namespace halvo::telemetry
