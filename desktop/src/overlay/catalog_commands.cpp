/*
 * Command bodies for the overlay catalogue. Each takes the OverlayManager from shared state and
 * acts on it. When the change touches a skin that is currently chosen, it reloads the desktop
 * window or asks the manager to reload the OBS side.
 */
#include "overlay/catalog_commands.hpp"

#include <string>
#include <utility>

#include "context/state.hpp"
#include "halvo/overlay/manager.hpp"
#include "overlay/window.hpp"

namespace halvo::desktop::overlay {

using state::shared;
using OverlayManager = halvo::overlay::OverlayManager;

namespace {

// The desktop window shows the new choice only once its page loads again; a failure there
// changes nothing for the command.
void reload_desktop_window(AppHandle& app) { (void)reload_overlay_window(app); }

}  // namespace

Task<Reply> get_overlay_state(AppHandle& app) {
  auto overlays = shared<OverlayManager>(app);
  co_return Reply::json(halvo::overlay::to_json(overlays->snapshot()));
}

Task<Reply> set_active_overlay_desktop(AppHandle& app, std::string name) {
  auto overlays = shared<OverlayManager>(app);
  co_await overlays->set_active_desktop(std::move(name));
  co_return Reply::null();
}

Task<Reply> set_active_overlay_obs(AppHandle& app, std::string name) {
  auto overlays = shared<OverlayManager>(app);
  co_await overlays->set_active_obs(std::move(name));
  co_return Reply::null();
}

Task<Reply> import_overlay(AppHandle& app, std::string path) {
  auto overlays = shared<OverlayManager>(app);
  // The import runs without being awaited; only its result decides between an error reply and the
  // rest of the command.
  auto imported = overlays->import(path);
  if (!imported.ok()) co_return Reply::error(imported.error());
  const halvo::overlay::OverlayManifest manifest = imported.value();
  {
    // The choices stay as they are; the rescan brings the new skin into the list.
    auto guard = co_await overlays->choice_lock().lock();
    overlays->refresh(overlays->snapshot().prefs);
  }
  // The choices are read again after the lock is released; if the imported skin's name matches a
  // current choice, that side is reloaded.
  const auto prefs = overlays->snapshot().prefs;
  if (prefs.active_desktop == manifest.name) reload_desktop_window(app);
  if (prefs.active_obs == manifest.name) co_await overlays->request_reload();
  co_return Reply::json(halvo::overlay::to_json(manifest));
}

Task<Reply> delete_overlay(AppHandle& app, std::string name) {
  auto overlays = shared<OverlayManager>(app);
  // Read before the delete, so the comparison uses the choices as they stood when the command
  // arrived.
  const auto before = overlays->snapshot().prefs;
  auto deleted = co_await overlays->delete_overlay(name);
  if (!deleted.ok()) co_return Reply::error(deleted.error());
  if (before.active_desktop == name) reload_desktop_window(app);
  if (before.active_obs == name) co_await overlays->request_reload();
  co_return Reply::null();
}

// Asks for the reload whatever the current choice is.
Task<Reply> reload_obs_overlay(AppHandle& app) {
  auto overlays = shared<OverlayManager>(app);
  co_await overlays->request_reload();
  co_return Reply::null();
}

}  // namespace halvo::desktop::overlay
