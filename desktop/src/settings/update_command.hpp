#pragma once
// update_app_settings: stores a new settings record after applying the two settings that act
// on the operating system, launch at sign-in and the overlay drag shortcut. Updates are taken
// one at a time, each comparing against the settings the previous one left.
#include <string_view>

#include "context/services.hpp"
#include "halvo/platform/shell/ipc.hpp"
#include "settings/manager.hpp"

namespace halvo::desktop::settings {

inline constexpr std::string_view SETTINGS_COMMANDS_LOG_TARGET = "halvolab_lib::settings::commands";

// The body without the dispatcher: the stored record, or "Invalid shortcut '{}': {}" /
// "Failed to register shortcut: {}" with nothing stored.
rt::Task<rt::Result<AppSettings>> apply_settings_update(SettingsManager& manager, const Services& services,
                                                        AppSettings next);

// Registers "update_app_settings" (argument `next`); the handler takes the shared
// std::shared_ptr<SettingsManager> and the services (context/services.hpp) from the application's
// state.
void add_update_command(platform::shell::Router& router);

}  // namespace halvo::desktop::settings
