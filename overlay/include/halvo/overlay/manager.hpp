#pragma once
// The overlay catalogue: the built-in skin and the installed ones, the two active choices
// (desktop window, streaming software), the reload counter and the hand-over of the live
// monitor channel to the page server. Includes the catalogue's types and its storage.
#include <cstdint>
#include <string>

#include "halvo/core/monitor/monitor.hpp"
#include "halvo/overlay/catalog.hpp"
#include "halvo/overlay/storage.hpp"
#include "halvo/rt/result.hpp"
#include "halvo/rt/sync.hpp"
#include "halvo/rt/watch.hpp"

namespace halvo::overlay {

class OverlayManager {
 public:
  using CatalogReceiver = rt::Watch<OverlayCatalog>::Receiver;
  using ReloadReceiver = rt::Watch<std::uint64_t>::Receiver;
  using MonitorReceiver = core::Monitor::Receiver;

  explicit OverlayManager(MonitorReceiver monitor_rx);
  OverlayManager(const OverlayManager&) = delete;
  OverlayManager& operator=(const OverlayManager&) = delete;

  CatalogReceiver subscribe_catalog() const { return catalog_rx_; }
  ReloadReceiver subscribe_reload() const { return reload_rx_; }
  MonitorReceiver subscribe_monitor() const { return monitor_rx_; }

  OverlayCatalog snapshot() const { return catalog_rx_.borrow(); }

  // Rescans the installed skins and publishes {prefs, installed}; the prefs are not saved.
  // Takes no lock: callers that change a choice hold `choice_lock()` around it.
  void refresh(OverlayPrefs prefs);

  // Serialises every change of the active choices (set, delete, the import command's
  // refresh), so no change is lost to an overlapping one.
  rt::AsyncMutex& choice_lock() { return choice_lock_; }

  // Change one choice (any text), save both, publish.
  rt::Task<void> set_active_desktop(std::string name);
  rt::Task<void> set_active_obs(std::string name);

  // Removes the installed skin folder `name`; a choice naming it falls back to "default".
  rt::Task<rt::Status> delete_overlay(std::string name);

  // Raises the reload counter and publishes it.
  rt::Task<void> request_reload();

  // Installs a skin package (a folder or a zip archive) and returns its manifest; publishes
  // nothing. Defined with the package reader.
  rt::Result<OverlayManifest> import(const std::string& path);

 private:
  rt::Task<void> set_choice(std::string OverlayPrefs::*member, std::string name);

  rt::Watch<OverlayCatalog>::Sender catalog_tx_;
  CatalogReceiver catalog_rx_;  // kept for life; never marks a value seen
  rt::Watch<std::uint64_t>::Sender reload_tx_;
  ReloadReceiver reload_rx_;    // kept for life
  MonitorReceiver monitor_rx_;  // only handed on
  rt::Locked<std::uint64_t> reload_counter_{0};
  rt::AsyncMutex choice_lock_;
};

}  // namespace halvo::overlay
