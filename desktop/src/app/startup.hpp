#pragma once
// The start-up task (settings, drag shortcut, launch at sign-in, main window, sensor
// auto-connect) and the last-sensor writer.
#include <memory>
#include <string_view>

#include "halvo/core/ble/manager.hpp"
#include "halvo/platform/shell/app_handle.hpp"
#include "settings/manager.hpp"

namespace halvo::desktop {

inline constexpr std::string_view STARTUP_LOG_TARGET = "halvolab_lib";

// Runs once after the window system is ready. Takes `desktop::Services` and the BleManager
// from the application's state.
rt::Task<void> startup_task(platform::shell::AppHandle& app, std::shared_ptr<settings::SettingsManager> settings);

// Remembers in "ble_prefs.json" every sensor the link connects to that differs from the last
// one written in this run. Ends silently when the channel closes.
rt::Task<void> ble_prefs_task(rt::Watch<core::BleState>::Receiver rx);

}  // namespace halvo::desktop
