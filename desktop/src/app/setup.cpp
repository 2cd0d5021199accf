/*
 * Wires the application's managers together and sets them in motion. create_managers builds each
 * manager once and connects their channels. manage_state then registers each one as shared state
 * by type, and it must run before setup_app, which reads every manager back from that state.
 * setup_app spawns the telemetry, server, startup, forwarder and manager tasks, then creates the
 * overlay window and the tray. exit_task reports the session's uptime when the loop ends.
 */
#include "app/setup.hpp"

#include "app/forwarders.hpp"
#include "app/startup.hpp"
#include "app/windows.hpp"
#include "overlay/window.hpp"
#include "tray/tray.hpp"

namespace halvo::desktop {

namespace shell = platform::shell;

Managers create_managers(core::ble::CentralPtr central, core::SessionConfig session_config,
                         std::shared_ptr<telemetry::Telemetry> telemetry) {
  core::BleManager ble(std::move(central));
  // The BLE manager is subscribed to twice: this heart-rate stream feeds the vitals processor, and
  // the second one feeds the session.
  auto vitals = std::make_shared<core::VitalsProcessor>(ble.subscribe_hr());
  auto timer = std::make_shared<core::Timer>();
  auto hr_rx = ble.subscribe_hr();
  auto vitals_rx = vitals->subscribe();
  auto link_rx = ble.state_receiver();
  auto session = std::make_shared<core::SessionManager>(std::move(hr_rx), std::move(vitals_rx), std::move(link_rx), vitals,
                                                        timer, std::move(session_config));
  // The monitor takes the vitals and timer by reference; the shared pointers in Managers keep them
  // alive alongside it.
  auto monitor = std::make_shared<core::Monitor>(ble.state_receiver(), *vitals, *timer);
  auto overlay = std::make_shared<halvo::overlay::OverlayManager>(monitor->subscribe());
  auto settings = std::make_shared<settings::SettingsManager>();
  // The aggregate initialiser lists the members in the same order as the fields of Managers.
  return Managers{std::move(ble), std::move(vitals),   std::move(timer),    std::move(session),
                  std::move(monitor), std::move(overlay), std::move(settings), std::move(telemetry)};
}

void manage_state(shell::StateRegistry& state, const Managers& m) {
  state.manage(m.ble);
  // The command bodies take every manager as a shared handle; a copy shares the same link.
  state.manage(std::make_shared<core::BleManager>(m.ble));
  state.manage(m.vitals);
  state.manage(m.timer);
  state.manage(m.session);
  state.manage(m.monitor);
  state.manage(m.overlay);
  state.manage(m.settings);
  state.manage(m.telemetry);
  overlay::manage_overlay_window_state(state);
}

rt::Status setup_app(shell::AppHandle& app, rt::Runtime& runtime, const SetupOptions& options) {
  auto& state = app.state();
  // The BleManager is bound by reference to its state entry, while the other managers are held as
  // shared handles.
  const auto& ble = state.get<core::BleManager>();
  auto vitals = state.get<std::shared_ptr<core::VitalsProcessor>>();
  auto timer = state.get<std::shared_ptr<core::Timer>>();
  auto session = state.get<std::shared_ptr<core::SessionManager>>();
  auto monitor = state.get<std::shared_ptr<core::Monitor>>();
  auto overlay = state.get<std::shared_ptr<halvo::overlay::OverlayManager>>();
  auto settings = state.get<std::shared_ptr<settings::SettingsManager>>();
  auto telemetry = state.get<std::shared_ptr<telemetry::Telemetry>>();

  runtime.spawn(telemetry::telemetry_init_task(telemetry, options.version));
  // The overlay window loads the server's page only once the server holds the port.
  halvo::overlay::OverlayServerOptions server = options.server;
  // The caller's callback is captured by value and runs after the overlay window has been told the
  // port, and only when one was set.
  server.on_listening = [&app, also = options.server.on_listening](std::uint16_t port) {
    overlay::on_overlay_server_listening(app, port);
    if (also) also(port);
  };
  runtime.spawn(halvo::overlay::overlay_server_task(overlay, std::move(server)));
  runtime.spawn(startup_task(app, settings));
  runtime.spawn(ble_state_forwarder_task(app, ble.state_receiver()));
  runtime.spawn(session_state_forwarder_task(app, session->subscribe()));
  runtime.spawn(monitor_state_forwarder_task(app, monitor->subscribe()));
  runtime.spawn(timer_state_forwarder_task(app, timer->subscribe()));
  runtime.spawn(overlay_state_forwarder_task(app, overlay->subscribe_catalog()));
  runtime.spawn(settings_state_forwarder_task(app, settings->subscribe()));
  runtime.spawn(ble_prefs_task(ble.state_receiver()));
  runtime.spawn(core::timer_tick_task(timer));
  runtime.spawn(core::vitals_task(vitals));
  runtime.spawn(core::monitor_task(monitor));
  runtime.spawn(core::session_task(session));

  if (options.create_overlay_window) {
    // A window error returns before the tray is built, while the tasks above keep running.
    if (auto s = options.create_overlay_window(app); !s) return s;
  }
  if (options.build_tray) {
    auto tray = tray::setup_tray(app, options.build_tray, show_main_window);
    if (!tray) return rt::fail(tray.error());
    // With no slot the tray is destroyed when setup_app returns.
    if (options.tray_slot) *options.tray_slot = std::move(tray).value();
  }
  return {};
}

rt::Task<void> exit_task(std::shared_ptr<telemetry::Telemetry> telemetry, rt::Duration uptime) {
  // duration_cast truncates, so 90.7 s reports as 90, and a negative uptime is clamped to 0 before
  // the unsigned cast.
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(uptime).count();
  co_await telemetry::telemetry_session_task(std::move(telemetry), static_cast<std::uint64_t>(secs < 0 ? 0 : secs));
}

}  // namespace halvo::desktop
