#include "commands/table.hpp"

#include <array>

#include "bluetooth/commands.hpp"
#include "commands/decode.hpp"
#include "monitor/commands.hpp"
#include "overlay/catalog_commands.hpp"
#include "overlay/window_commands.hpp"
#include "session/commands.hpp"
#include "settings/commands.hpp"
#include "settings/update_command.hpp"
#include "telemetry/commands.hpp"
#include "timer/commands.hpp"

namespace halvo::desktop {

namespace {

constexpr std::array<std::string_view, 32> NAMES = {
    "get_ble_state",          "scan_devices",          "connect_device",     "disconnect_device",
    "get_monitor_state",      "get_timer",             "start_session",      "stop_session",
    "get_session_state",      "list_sessions",         "recover_session",    "export_session",
    "set_export_format",      "reveal_session_folder", "get_overlay_state",  "toggle_overlay",
    "is_overlay_visible",     "reload_desktop_overlay", "reload_obs_overlay", "import_overlay",
    "delete_overlay",         "set_active_overlay_desktop", "set_active_overlay_obs", "get_overlay_size",
    "set_overlay_size",       "reset_overlay_size",    "get_app_settings",   "update_app_settings",
    "reset_app_data",         "telemetry_track",       "telemetry_set_consent", "telemetry_get_consent",
};

}  // namespace

std::span<const std::string_view> command_names() { return NAMES; }

void register_commands(platform::shell::Router& router) {
  using namespace commands;
  // Arguments are decoded in the order listed; the first that fails answers
  // "invalid args `{key}` for command `{name}`: {detail}". Commands without arguments read
  // nothing and accept any payload.
  router.add("get_ble_state", command(bluetooth::get_ble_state));
  router.add("scan_devices", command(bluetooth::scan_devices));
  router.add("connect_device", command(bluetooth::connect_device, text("address"), text("name")));
  router.add("disconnect_device", command(bluetooth::disconnect_device));

  router.add("get_monitor_state", command(monitor::get_monitor_state));
  router.add("get_timer", command(timer::get_timer));

  router.add("start_session", command(session::start_session));
  router.add("stop_session", command(session::stop_session));
  router.add("get_session_state", command(session::get_session_state));
  router.add("list_sessions", command(session::list_sessions));
  router.add("recover_session", command(session::recover_session));
  router.add("export_session", command(session::export_session, text("format"), text("path")));
  router.add("set_export_format", command(session::set_export_format, text("format")));
  router.add("reveal_session_folder", command(session::reveal_session_folder, text("path")));

  router.add("get_overlay_state", command(overlay::get_overlay_state));
  router.add("reload_obs_overlay", command(overlay::reload_obs_overlay));
  router.add("import_overlay", command(overlay::import_overlay, text("path")));
  router.add("delete_overlay", command(overlay::delete_overlay, text("name")));
  router.add("set_active_overlay_desktop", command(overlay::set_active_overlay_desktop, text("name")));
  router.add("set_active_overlay_obs", command(overlay::set_active_overlay_obs, text("name")));
  // The overlay window's six (overlay/window_commands):
  //   toggle_overlay, is_overlay_visible, reload_desktop_overlay, get_overlay_size,
  //   reset_overlay_size: no arguments; set_overlay_size: width u32, height u32.
  overlay::add_window_commands(router);

  router.add("get_app_settings", command(settings::get_app_settings));
  router.add("reset_app_data", command(settings::reset_app_data));
  // update_app_settings (settings/update_command): next, an AppSettings object.
  settings::add_update_command(router);

  router.add("telemetry_track", command(telemetry::telemetry_track, text("event"), optional_json("props")));
  router.add("telemetry_set_consent", command(telemetry::telemetry_set_consent, boolean("optIn")));
  router.add("telemetry_get_consent", command(telemetry::telemetry_get_consent));
}

}  // namespace halvo::desktop
