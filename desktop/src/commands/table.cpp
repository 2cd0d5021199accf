/*
 * Maps each front-end command name to a handler built from the decoding helpers, and keeps that
 * list in one static table that both router registration and the name listing read. command()
 * wraps each body so its arguments are decoded by key before the body runs; a row without specs
 * decodes nothing. register_commands hands every row to the router, and command_names reports the
 * same names in the same order, so the two cannot disagree.
 */
#include "commands/table.hpp"

#include <string>
#include <vector>

#include "bluetooth/commands.hpp"
#include "commands/decode.hpp"
#include "monitor/commands.hpp"
#include "overlay/catalog_commands.hpp"
#include "overlay/window_commands.hpp"
#include "session/commands.hpp"
#include "settings/commands.hpp"
#include "settings/model.hpp"
#include "settings/update_command.hpp"
#include "telemetry/commands.hpp"
#include "timer/commands.hpp"

namespace halvo::desktop {

namespace {

// The name views a string literal, which lives for the whole program, so the views that
// command_names hands out stay valid.
struct Row {
  std::string_view name;
  platform::shell::Handler handler;
};

// Every command: its name, its arguments and its body. Arguments are decoded in the order
// listed; the first that fails answers "invalid args `{key}` for command `{name}`: {detail}".
// Commands without arguments read nothing and accept any payload.
const std::vector<Row>& table() {
  using namespace commands;
  // A function-local static, built once on the first call from either register_commands or
  // command_names and kept for the program's life; its row order is the order both of them report.
  static const std::vector<Row> rows = {
      {"get_ble_state", command(bluetooth::get_ble_state)},
      {"scan_devices", command(bluetooth::scan_devices)},
      {"connect_device", command(bluetooth::connect_device, text("address"), text("name"))},
      {"disconnect_device", command(bluetooth::disconnect_device)},

      {"get_monitor_state", command(monitor::get_monitor_state)},
      {"get_timer", command(timer::get_timer)},

      {"start_session", command(session::start_session)},
      {"stop_session", command(session::stop_session)},
      {"get_session_state", command(session::get_session_state)},
      {"list_sessions", command(session::list_sessions)},
      {"recover_session", command(session::recover_session)},
      {"export_session", command(session::export_session, text("format"), text("path"))},
      {"set_export_format", command(session::set_export_format, text("format"))},
      {"reveal_session_folder", command(session::reveal_session_folder, text("path"))},

      {"get_overlay_state", command(overlay::get_overlay_state)},
      {"toggle_overlay", command(overlay::toggle_overlay)},
      {"is_overlay_visible", command(overlay::is_overlay_visible)},
      {"reload_desktop_overlay", command(overlay::reload_desktop_overlay)},
      {"reload_obs_overlay", command(overlay::reload_obs_overlay)},
      {"import_overlay", command(overlay::import_overlay, text("path"))},
      {"delete_overlay", command(overlay::delete_overlay, text("name"))},
      {"set_active_overlay_desktop", command(overlay::set_active_overlay_desktop, text("name"))},
      {"set_active_overlay_obs", command(overlay::set_active_overlay_obs, text("name"))},
      {"get_overlay_size", command(overlay::get_overlay_size)},
      {"set_overlay_size", command(overlay::set_overlay_size, u32("width"), u32("height"))},
      {"reset_overlay_size", command(overlay::reset_overlay_size)},

      {"get_app_settings", command(settings::get_app_settings)},
      {"update_app_settings", command(settings::update_app_settings, decoded("next", settings::decode_app_settings))},
      {"reset_app_data", command(settings::reset_app_data)},

      {"telemetry_track", command(telemetry::telemetry_track, text("event"), optional_json("props"))},
      {"telemetry_set_consent", command(telemetry::telemetry_set_consent, boolean("optIn"))},
      {"telemetry_get_consent", command(telemetry::telemetry_get_consent)},
  };
  return rows;
}

}  // namespace

// Built on first use from the table and kept in a static vector, so the returned span stays valid
// and every call sees the same order.
std::span<const std::string_view> command_names() {
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> out;
    for (const Row& row : table()) out.push_back(row.name);
    return out;
  }();
  return names;
}

void register_commands(platform::shell::Router& router) {
  // Each name is copied into a std::string for the router, and each handler goes with the argument
  // specs that command() captured into it.
  for (const Row& row : table()) router.add(std::string(row.name), row.handler);
}

}  // namespace halvo::desktop
