#pragma once
// The settings file and the remembered-sensor file in the application-data folder. Nothing
// here returns an error: a missing or broken file gives the defaults, a failed write is logged.
// Both files are replaced atomically, so a crash mid-write leaves the previous file whole.
#include <filesystem>
#include <optional>
#include <string_view>

#include "halvo/rt/files.hpp"
#include "settings/model.hpp"

namespace halvo::desktop::settings {

inline constexpr std::string_view SETTINGS_STORAGE_LOG_TARGET = "halvolab_lib::settings::storage";

inline constexpr rt::AppDataEntry APP_SETTINGS_FILE{"app_settings.json", rt::AppDataEntry::Kind::file};
inline constexpr rt::AppDataEntry BLE_PREFS_FILE{"ble_prefs.json", rt::AppDataEntry::Kind::file};

// None when there is no application-data folder (no fallback to the working folder).
std::optional<std::filesystem::path> app_settings_path();
std::optional<std::filesystem::path> ble_prefs_path();

// The defaults when there is no file or it cannot be read; a file that does not parse also
// logs a warning. Never writes.
AppSettings load_app_settings();
void save_app_settings(const AppSettings& s);

// None on any failure, silently.
std::optional<BleDevicePref> load_ble_prefs();
void save_ble_prefs(const BleDevicePref& p);

// The data reset: removes what APP_DATA marks as wiped, in its order (not the folder itself,
// nor "telemetry", whose own reset follows).
void wipe_app_data_files();

}  // namespace halvo::desktop::settings
