/*
 * Keeps the settings and the remembered sensor as pretty-printed JSON files in the
 * application-data folder and reads them back through the strict parsers, turning each failure
 * into defaults, none or a log line. Writes create the folder first and go through
 * write_file_atomic; the reset removes the APP_DATA entries of one step.
 */
#include "settings/storage.hpp"

#include <system_error>

#include "halvo/rt/files.hpp"
#include "halvo/rt/log.hpp"
#include "halvo/rt/utf8.hpp"
#include "settings/app_data.hpp"

namespace halvo::desktop::settings {

namespace fs = std::filesystem;

namespace {

void save(const std::optional<fs::path>& path, const rt::json::Ordered& value, std::string_view file_name) {
  // With no application-data folder, nothing is written and nothing is logged.
  if (!path) return;
  std::error_code ec;
  fs::create_directories(path->parent_path(), ec);  // the write below reports a failure
  if (auto err = rt::write_file_atomic(*path, rt::json::dump_pretty(value)))
    rt::log_warn(SETTINGS_STORAGE_LOG_TARGET, "Failed to persist {}: {}", file_name, err.message());
}

// The text of a readable UTF-8 file; none otherwise.
std::optional<std::string> read_text(const std::optional<fs::path>& path) {
  if (!path) return std::nullopt;
  auto text = rt::read_file(*path);
  // A file that is not valid UTF-8 is treated like a missing one.
  if (!text || !rt::is_valid_utf8(*text)) return std::nullopt;
  return text;
}

}  // namespace

std::optional<fs::path> app_settings_path() { return rt::app_data_path(APP_SETTINGS_FILE); }
std::optional<fs::path> ble_prefs_path() { return rt::app_data_path(BLE_PREFS_FILE); }

AppSettings load_app_settings() {
  const auto path = app_settings_path();
  const auto text = read_text(path);
  if (!text) return AppSettings{};
  auto parsed = parse_app_settings(*text);
  // path is known to hold a value here, since the text was read from it.
  if (!parsed) {
    rt::log_warn(SETTINGS_STORAGE_LOG_TARGET, "Failed to parse {} \u2014 falling back to defaults: {}", path->string(),
                 parsed.error());
    return AppSettings{};
  }
  return std::move(parsed).value();
}

void save_app_settings(const AppSettings& s) { save(app_settings_path(), to_json(s), APP_SETTINGS_FILE.name); }

std::optional<BleDevicePref> load_ble_prefs() {
  const auto text = read_text(ble_prefs_path());
  if (!text) return std::nullopt;
  auto parsed = parse_ble_device_pref(*text);
  if (!parsed) return std::nullopt;
  return std::move(parsed).value();
}

void save_ble_prefs(const BleDevicePref& p) { save(ble_prefs_path(), to_json(p), BLE_PREFS_FILE.name); }

void wipe_app_data_files(WipeStep step) {
  const auto base = rt::app_data_dir();
  std::error_code ec;
  // No folder, or a path that is not a directory, leaves the step with nothing removed.
  if (!base || !fs::is_directory(*base, ec)) return;
  for (const AppDataRow& row : APP_DATA) {
    if (row.wipe != step) continue;
    const fs::path p = *base / row.entry.name;
    // symlink_status sees a link itself, so a dangling link still counts as present and is removed
    // rather than followed.
    if (fs::symlink_status(p, ec).type() == fs::file_type::not_found) continue;
    if (row.entry.kind == rt::AppDataEntry::Kind::file) fs::remove(p, ec);
    else fs::remove_all(p, ec);
    if (ec) rt::log_warn(SETTINGS_STORAGE_LOG_TARGET, "Failed to remove {}: {}", p.string(), ec.message());
  }
}

}  // namespace halvo::desktop::settings
