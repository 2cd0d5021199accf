#pragma once
// The tray icon: "Show Halvo" and "Quit", a left click shows the main window.
#include <memory>

#include "halvo/platform/shell/app_handle.hpp"
#include "halvo/platform/shell/services/tray.hpp"
#include "halvo/rt/result.hpp"

namespace halvo::desktop::tray {

inline constexpr std::string_view TRAY_LOG_TARGET = "halvolab_lib::tray";

// Builds the tray with `build` (main thread). A tray that cannot be built (no StatusNotifier
// host nor system tray) is logged and is no error; the result then holds no tray.
rt::Result<std::unique_ptr<platform::shell::Tray>> setup_tray(platform::shell::AppHandle& app,
                                                             const platform::shell::TrayBuilder& build);

void on_tray_menu_event(platform::shell::AppHandle& app, const std::string& item_id);
void on_tray_icon_event(platform::shell::AppHandle& app, const platform::shell::TrayIconEvent& event);

}  // namespace halvo::desktop::tray
