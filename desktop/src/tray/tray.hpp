#pragma once
// The tray icon: "Show Halvo" and "Quit", a left click shows the main window.
#include <atomic>
#include <functional>
#include <memory>

#include "halvo/platform/shell/app_handle.hpp"
#include "halvo/platform/shell/services/tray.hpp"
#include "halvo/rt/result.hpp"

namespace halvo::desktop::tray {

inline constexpr std::string_view TRAY_LOG_TARGET = "halvolab_lib::tray";

// Whether a tray icon exists; set once by the tray, read by the close handler. In shared state.
struct TrayPresence {
  std::shared_ptr<std::atomic<bool>> built = std::make_shared<std::atomic<bool>>(false);
};

// What "Show Halvo" and a left click on the icon do (main thread).
using ShowMainWindow = std::function<void(platform::shell::AppHandle&)>;

// Builds the tray with `build` (main thread). A tray that cannot be built (no StatusNotifier
// host nor system tray) is logged and is no error; the result then holds no tray.
rt::Result<std::unique_ptr<platform::shell::Tray>> setup_tray(platform::shell::AppHandle& app,
                                                             const platform::shell::TrayBuilder& build,
                                                             ShowMainWindow show_main);

}  // namespace halvo::desktop::tray
