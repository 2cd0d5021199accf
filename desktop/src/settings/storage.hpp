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

// The step of the data reset that removes an entry of APP_DATA.
enum class WipeStep {
  none,    // kept, or removed by its owner's own reset ("telemetry")
  sensor,  // forgetting the remembered sensor, before launch at sign-in is turned off
  files,   // the stored files, after it
};

// Removes the entries of APP_DATA that `step` wipes, in the table's order (never the folder
// itself); a failure is logged and the next entry follows.
void wipe_app_data_files(WipeStep step);

}  // namespace halvo::desktop::settings
