/*
 * Keeps the overlay catalog (saved choices plus the overlays found on disk) and a reload counter
 * in two watch channels that the constructor creates. refresh rescans the disk and publishes a new
 * catalog. Choice changes and deletions take choice_lock_, start from the current snapshot's
 * prefs, save them and then refresh, so receivers only see saved state. request_reload publishes a
 * rising counter under its own lock.
 */
#include "halvo/overlay/manager.hpp"

#include <system_error>

namespace halvo::overlay {

OverlayManager::OverlayManager(MonitorReceiver monitor_rx) : monitor_rx_(std::move(monitor_rx)) {
  // Receivers see an empty catalog until the first refresh.
  auto [ctx, crx] = rt::Watch<OverlayCatalog>::channel(OverlayCatalog{});
  catalog_tx_ = std::move(ctx);
  catalog_rx_ = std::move(crx);
  // Starts at 0; successive requests send 1, 2, 3, so each differs from the last value sent.
  auto [rtx, rrx] = rt::Watch<std::uint64_t>::channel(0);
  reload_tx_ = std::move(rtx);
  reload_rx_ = std::move(rrx);
}

void OverlayManager::refresh(OverlayPrefs prefs) {
  auto installed = scan_installed_overlays();
  catalog_tx_.send(OverlayCatalog{std::move(prefs), std::move(installed)});
}

// The lock covers read, change, save and refresh, so two concurrent calls cannot start from the
// same snapshot and lose one update.
rt::Task<void> OverlayManager::set_choice(std::string OverlayPrefs::*member, std::string name) {
  auto guard = co_await choice_lock_.lock();
  OverlayPrefs prefs = snapshot().prefs;
  prefs.*member = std::move(name);
  save_overlay_prefs(prefs);
  refresh(std::move(prefs));
}

rt::Task<void> OverlayManager::set_active_desktop(std::string name) {
  return set_choice(&OverlayPrefs::active_desktop, std::move(name));
}

rt::Task<void> OverlayManager::set_active_obs(std::string name) {
  return set_choice(&OverlayPrefs::active_obs, std::move(name));
}

rt::Task<rt::Status> OverlayManager::delete_overlay(std::string name) {
  using R = rt::Status;
  // Checked before validation and before taking the lock.
  if (name == DEFAULT_OVERLAY_NAME) co_return R::failure("Cannot delete the bundled default overlay");
  const std::string not_found = "Overlay '" + name + "' not found";
  // An invalid name gets the same message as a missing one.
  if (!is_valid_overlay_name(name)) co_return R::failure(not_found);
  auto guard = co_await choice_lock_.lock();
  auto dir = overlays_dir();
  if (!dir) co_return R::failure(dir.error());
  const fs::path folder = dir.value() / name;
  std::error_code ec;
  // symlink_status looks at the entry itself, so a dangling symlink still counts as present and is
  // removed.
  if (fs::symlink_status(folder, ec).type() == fs::file_type::not_found) co_return R::failure(not_found);
  // The folder goes first: the saved choices never move ahead of what is on disk.
  fs::remove_all(folder, ec);
  if (ec) co_return R::failure("Failed to delete overlay '" + name + "': " + ec.message());
  OverlayPrefs prefs = snapshot().prefs;
  bool changed = false;
  // A choice naming the deleted overlay falls back to the default. Prefs are saved only when a
  // choice changed, but the catalog is always refreshed because the installed list changed.
  for (std::string* choice : {&prefs.active_desktop, &prefs.active_obs})
    if (*choice == name) {
      *choice = std::string(DEFAULT_OVERLAY_NAME);
      changed = true;
    }
  if (changed) save_overlay_prefs(prefs);
  refresh(std::move(prefs));
  co_return R();
}

rt::Task<void> OverlayManager::request_reload() {
  // The lock serialises increments, so no value is sent twice.
  auto counter = co_await reload_counter_.lock();
  *counter += 1;
  reload_tx_.send(*counter);
}

}  // namespace halvo::overlay
