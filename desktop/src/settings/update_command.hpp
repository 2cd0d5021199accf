#pragma once
// update_app_settings: stores a new settings record after applying the two settings that act
// on the operating system, launch at sign-in and the overlay drag shortcut. Updates are taken
// one at a time, each comparing against the settings the previous one left.
#include <string_view>

#include "context/services.hpp"
#include "halvo/platform/shell/app_handle.hpp"
#include "halvo/platform/shell/ipc.hpp"
#include "settings/manager.hpp"

namespace halvo::desktop::settings {

using platform::shell::AppHandle;
using platform::shell::Reply;
using platform::shell::Task;

inline constexpr std::string_view SETTINGS_COMMANDS_LOG_TARGET = "halvolab_lib::settings::commands";

// The body without the dispatcher: the stored record, or "Invalid shortcut '{}': {}" /
// "Failed to register shortcut: {}" with nothing stored.
rt::Task<rt::Result<AppSettings>> apply_settings_update(SettingsManager& manager, const Services& services,
                                                        AppSettings next);

// The command (argument `next`, decoded by decode_app_settings): the stored record's JSON, or
// the error of apply_settings_update.
Task<Reply> update_app_settings(AppHandle& app, AppSettings next);

}  // namespace halvo::desktop::settings
