#pragma once
// Wiring: every manager once, registered as shared state by type, and the setup step that
// starts every background task, creates the overlay window and the tray.
#include <functional>
#include <memory>
#include <string>

#include "halvo/core/ble/manager.hpp"
#include "halvo/core/monitor/monitor.hpp"
#include "halvo/core/session/manager.hpp"
#include "halvo/core/timer/timer.hpp"
#include "halvo/core/vitals/processor.hpp"
#include "halvo/overlay/manager.hpp"
#include "halvo/overlay/server.hpp"
#include "halvo/platform/shell/app_handle.hpp"
#include "halvo/platform/shell/services/tray.hpp"
#include "halvo/telemetry/manager.hpp"
#include "settings/manager.hpp"

namespace halvo::desktop {

inline constexpr std::string_view APP_VERSION = "0.1.1";

struct Managers {
  core::BleManager ble;
  std::shared_ptr<core::VitalsProcessor> vitals;
  std::shared_ptr<core::Timer> timer;
  std::shared_ptr<core::SessionManager> session;
  std::shared_ptr<core::Monitor> monitor;
  std::shared_ptr<halvo::overlay::OverlayManager> overlay;
  std::shared_ptr<settings::SettingsManager> settings;
  std::shared_ptr<telemetry::Telemetry> telemetry;
};

// In the order each one's inputs need: the link first, the telemetry manager last.
Managers create_managers(core::ble::CentralPtr central, core::SessionConfig session_config,
                         std::shared_ptr<telemetry::Telemetry> telemetry);

// Registers each manager under its own type (the BleManager by value and, for the command
// bodies, also as std::shared_ptr<BleManager>; the others as std::shared_ptr<T>), and the
// overlay window's state.
void manage_state(platform::shell::StateRegistry& state, const Managers& m);

struct SetupOptions {
  std::string version = std::string(APP_VERSION);
  halvo::overlay::OverlayServerOptions server;
  // The desktop overlay window; its error stops start-up.
  std::function<rt::Status(platform::shell::AppHandle&)> create_overlay_window;
  platform::shell::TrayBuilder build_tray;
  // Where the tray lives once built (main thread; it stays for the life of the event loop).
  std::unique_ptr<platform::shell::Tray>* tray_slot = nullptr;
};

// The setup step (main thread, once): starts the fourteen background tasks on `runtime`, then
// the overlay window, then the tray. An error here ends start-up.
rt::Status setup_app(platform::shell::AppHandle& app, rt::Runtime& runtime, const SetupOptions& options);

// The exit task: tracks "app_session" with the uptime in whole seconds and flushes the queue
// within its 2 s bound.
rt::Task<void> exit_task(std::shared_ptr<telemetry::Telemetry> telemetry, rt::Duration uptime);

}  // namespace halvo::desktop
