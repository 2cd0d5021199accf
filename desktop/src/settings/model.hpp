#pragma once
// The user's settings and the remembered sensor, with their JSON forms. Reading is strict: one
// bad field rejects the whole value, so a half-taken record never reaches the program.
#include <cstdint>
#include <string>
#include <string_view>

#include "halvo/rt/json.hpp"
#include "halvo/rt/result.hpp"

namespace halvo::desktop::settings {

inline constexpr std::string_view DEFAULT_OVERLAY_DRAG_SHORTCUT = "CommandOrControl+Shift+Space";

enum class CloseBehavior : std::uint8_t { quit = 0, minimize_to_tray = 1 };
enum class AutoUpdateMode : std::uint8_t { notify = 0, install = 1 };

std::string_view to_string(CloseBehavior v);  // "quit", "minimizeToTray"
std::string_view to_string(AutoUpdateMode v);  // "notify", "install"

// Fields in their declaration (and JSON, and array-position) order, each with its default; the
// JSON keys are the table in model.cpp, which the writer, the reader and the key list share.
struct AppSettings {
  bool autostart_enabled = false;
  CloseBehavior close_behavior = CloseBehavior::minimize_to_tray;
  bool start_minimized_to_tray = false;
  bool auto_update_enabled = true;
  AutoUpdateMode auto_update_mode = AutoUpdateMode::notify;
  bool ble_auto_connect = false;
  std::string overlay_drag_shortcut = std::string(DEFAULT_OVERLAY_DRAG_SHORTCUT);
  bool onboarding_completed = false;
  bool marketing_email_opt_in = false;

  bool operator==(const AppSettings&) const = default;
};

// The remembered sensor.
struct BleDevicePref {
  std::string address;
  std::string name;
  bool operator==(const BleDevicePref&) const = default;
};

// {"autostartEnabled", ..., "marketingEmailOptIn"}.
rt::json::Ordered to_json(const AppSettings& s);
// {"address", "name"}.
rt::json::Ordered to_json(const BleDevicePref& p);

// An already parsed value (the update command's argument): an object by key (missing keys
// take the defaults, unknown keys are skipped) or an array by position (at most nine).
rt::Result<AppSettings> decode_app_settings(const rt::json::Value& v);
rt::Result<BleDevicePref> decode_ble_device_pref(const rt::json::Value& v);

// File text: exactly one JSON value with only white space around it, no byte-order mark, and
// no field of the record given twice. The error text says what is wrong.
rt::Result<AppSettings> parse_app_settings(std::string_view text);
rt::Result<BleDevicePref> parse_ble_device_pref(std::string_view text);

}  // namespace halvo::desktop::settings
