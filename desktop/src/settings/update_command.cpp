/*
 * Applies a settings update while holding the manager's change lock. Launch at sign-in is switched
 * only when it differs from the stored value, and a failure flips the flag back so the record
 * follows the system. A changed drag shortcut is parsed, then swapped in for the old one, and the
 * old one is registered again if the new one fails; either failure ends the update with nothing
 * stored.
 */
#include "settings/update_command.hpp"

#include "context/state.hpp"
#include "halvo/platform/shell/services/accelerator.hpp"

namespace halvo::desktop::settings {

namespace shell = platform::shell;

namespace {

rt::Status unavailable(const char* what) { return rt::fail(std::string(what) + " service is not available"); }

rt::Status set_autostart(const Services& services, bool on) {
  if (!services.autostart) return unavailable("launch-at-sign-in");
  shell::Status s = on ? services.autostart->enable() : services.autostart->disable();
  if (!s) return rt::fail(s.error());
  return {};
}

}  // namespace

rt::Task<rt::Result<AppSettings>> apply_settings_update(SettingsManager& manager, const Services& services,
                                                        AppSettings next) {
  // One update at a time, from its first read to its store: a second update compares against
  // what the first one stored, and shortcut registrations never cross.
  auto hold = co_await manager.hold_for_change();
  const AppSettings old = manager.get();

  if (next.autostart_enabled != old.autostart_enabled) {
    if (auto s = set_autostart(services, next.autostart_enabled); !s) {
      rt::log_warn(SETTINGS_COMMANDS_LOG_TARGET, "Failed to {} autostart: {}", next.autostart_enabled ? "enable" : "disable",
                   s.error());
      // Asking to enable and failing stores off, and asking to disable and failing stores on.
      next.autostart_enabled = !next.autostart_enabled;
    }
  }
  // Start minimised is cleared whenever autostart ends up off, including after a failed enable.
  if (!next.autostart_enabled) next.start_minimized_to_tray = false;

  if (next.overlay_drag_shortcut != old.overlay_drag_shortcut) {
    auto parsed = shell::parse_accelerator(next.overlay_drag_shortcut);
    if (!parsed) co_return rt::fail(fmt::format("Invalid shortcut '{}': {}", next.overlay_drag_shortcut, parsed.error()));
    if (!services.shortcuts)
      co_return rt::fail(fmt::format("Failed to register shortcut: {}", unavailable("global-shortcut").error()));
    auto previous = shell::parse_accelerator(old.overlay_drag_shortcut);
    // The old keys are released before the new ones register; an old text that does not parse
    // releases nothing, and the result is ignored.
    if (previous) (void)services.shortcuts->unregister_shortcut(previous.value());
    if (auto r = services.shortcuts->register_shortcut(parsed.value()); !r) {
      // Whether or not the old keys come back, the update ends here with nothing stored.
      if (previous) (void)services.shortcuts->register_shortcut(previous.value());
      co_return rt::fail(fmt::format("Failed to register shortcut: {}", r.error()));
    }
  }

  co_return co_await manager.update(std::move(next));
}

Task<Reply> update_app_settings(AppHandle& app, AppSettings next) {
  auto manager = state::shared<SettingsManager>(app);
  const Services services = services_of(app);
  auto stored = co_await apply_settings_update(*manager, services, std::move(next));
  if (!stored) co_return Reply::error(stored.error());
  co_return Reply::json(to_json(stored.value()));
}

}  // namespace halvo::desktop::settings
