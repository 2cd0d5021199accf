// Stand-ins until the overlay window's commands, the settings update and the settings
// manager are merged; every one answers as an unknown command would.
#include <fmt/format.h>

#include "commands/decode.hpp"
#include "settings/commands.hpp"

namespace halvo::desktop {

namespace {

platform::shell::Handler missing(std::string name) {
  return [name](platform::shell::Call) -> platform::shell::Task<platform::shell::Reply> {
    return [](std::string n) -> platform::shell::Task<platform::shell::Reply> {
      co_return platform::shell::Reply::error(fmt::format("Command {} not found", n));
    }(name);
  };
}

}  // namespace

namespace overlay {
void add_window_commands(platform::shell::Router& router) {
  for (const char* name : {"toggle_overlay", "is_overlay_visible", "reload_desktop_overlay", "get_overlay_size",
                           "set_overlay_size", "reset_overlay_size"})
    router.add(name, missing(name));
}
}  // namespace overlay

namespace settings {
void add_update_command(platform::shell::Router& router) { router.add("update_app_settings", missing("update_app_settings")); }

commands::Task<commands::Reply> get_app_settings(commands::AppHandle&) {
  co_return commands::Reply::error("Command get_app_settings not found");
}
commands::Task<commands::Reply> reset_app_data(commands::AppHandle&) {
  co_return commands::Reply::error("Command reset_app_data not found");
}
}  // namespace settings

}  // namespace halvo::desktop
