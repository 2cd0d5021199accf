#include "app/startup.hpp"

#include <optional>

#include "context/services.hpp"
#include "halvo/platform/shell/services/accelerator.hpp"
#include "halvo/rt/utf8.hpp"
#include "settings/storage.hpp"

namespace halvo::desktop {

namespace shell = platform::shell;

namespace {

void register_drag_shortcut(const Services& services, const std::string& stored) {
  auto parsed = shell::parse_accelerator(stored);
  if (!parsed) parsed = shell::parse_accelerator(settings::DEFAULT_OVERLAY_DRAG_SHORTCUT);
  if (!parsed || !services.shortcuts) return;
  if (auto r = services.shortcuts->register_shortcut(parsed.value()); !r)
    rt::log_warn(STARTUP_LOG_TARGET, "Failed to register overlay drag shortcut '{}': {}", stored, r.error());
}

// Brings the stored flag in line with the operating system; answers the settings that the
// main-window step reads.
rt::Task<settings::AppSettings> reconcile_autostart(settings::SettingsManager& manager, const Services& services) {
  // The read and the store under one hold, so an update from the interface cannot land between
  // them and be overwritten.
  auto hold = co_await manager.hold_for_change();
  std::optional<bool> registered;
  if (services.autostart) {
    auto r = services.autostart->is_enabled();
    if (r.ok()) registered = r.value();
    else rt::log_warn(STARTUP_LOG_TARGET, "Failed to read the launch-at-sign-in state: {}", r.error());
  }
  settings::AppSettings copy = manager.get();
  // When the system cannot tell, the user's stored choice stands.
  if (registered && *registered != copy.autostart_enabled) {
    copy.autostart_enabled = *registered;
    if (!*registered) copy.start_minimized_to_tray = false;
    (void)co_await manager.update(copy);
  }
  co_return copy;
}

rt::Task<void> auto_connect(const core::BleManager& ble) {
  const auto pref = settings::load_ble_prefs();
  if (!pref) co_return;
  rt::log_info(STARTUP_LOG_TARGET, "BLE auto-connect: attempting {} ({})", pref->name, pref->address);
  auto scanned = co_await ble.scan();
  if (!scanned.ok()) {
    rt::log_warn(STARTUP_LOG_TARGET, "BLE auto-connect scan failed: {}", scanned.error());
    co_return;
  }
  bool found = false;
  for (const auto& d : scanned.value())
    if (rt::iequals_ascii(d.address, pref->address)) {
      found = true;
      break;
    }
  if (!found) {
    rt::log_info(STARTUP_LOG_TARGET, "BLE auto-connect: {} not advertising, skipping connect", pref->address);
    co_return;
  }
  auto connected = co_await ble.connect(pref->address, pref->name);
  if (!connected.ok()) rt::log_warn(STARTUP_LOG_TARGET, "BLE auto-connect failed: {}", connected.error());
}

}  // namespace

rt::Task<void> startup_task(shell::AppHandle& app, std::shared_ptr<settings::SettingsManager> settings) {
  const Services services = services_of(app);
  co_await settings->load();
  register_drag_shortcut(services, settings->get().overlay_drag_shortcut);
  const settings::AppSettings s = co_await reconcile_autostart(*settings, services);

  if (auto main = app.window("main")) {
    if (s.autostart_enabled && s.start_minimized_to_tray) {
      (void)main->hide();
    } else {
      (void)main->show();
      (void)main->set_focus();
    }
  }

  if (s.ble_auto_connect) {
    const core::BleManager ble = app.state().get<core::BleManager>();
    co_await auto_connect(ble);
  }
}

rt::Task<void> ble_prefs_task(rt::Watch<core::BleState>::Receiver rx) {
  auto receiver = std::move(rx);  // g++ 12: never wait on the by-value parameter itself
  std::optional<std::string> last_written;
  for (;;) {
    const bool changed = co_await receiver.changed();
    if (!changed) co_return;
    const core::BleState s = receiver.borrow_and_mark();
    if (s.status != core::BleStatus::connected || s.address.empty()) continue;
    if (last_written && *last_written == s.address) continue;
    settings::save_ble_prefs(settings::BleDevicePref{s.address, s.device_name});
    last_written = s.address;  // also after a failed save: it is not retried in this run
  }
}

}  // namespace halvo::desktop
