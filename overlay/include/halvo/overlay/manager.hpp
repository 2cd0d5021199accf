#pragma once
// The overlay catalogue: the built-in skin and the installed ones, the two active choices
// (desktop window, streaming software), the reload counter and the hand-over of the live
// monitor channel to the page server.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "halvo/core/monitor/monitor.hpp"
#include "halvo/rt/json.hpp"
#include "halvo/rt/result.hpp"
#include "halvo/rt/sync.hpp"
#include "halvo/rt/watch.hpp"

namespace halvo::overlay {

namespace fs = std::filesystem;

// The runtime's value-or-error type under its older name here, for code not yet spelling it
// `rt::Result`.
using rt::Result;

struct OverlayManifest {
  std::string name;
  std::string author;
  std::string version;
  std::string description;
  bool operator==(const OverlayManifest&) const = default;
};

inline constexpr std::string_view DEFAULT_OVERLAY_NAME = "default";

struct OverlayPrefs {
  std::string active_desktop{DEFAULT_OVERLAY_NAME};
  std::string active_obs{DEFAULT_OVERLAY_NAME};
  bool operator==(const OverlayPrefs&) const = default;
};

struct OverlayCatalog {
  OverlayPrefs prefs;
  std::vector<OverlayManifest> installed;  // the built-in entry first (after the first refresh)
  bool operator==(const OverlayCatalog&) const = default;
};

// {"name","author","version","description"}.
rt::json::Ordered to_json(const OverlayManifest& m);
// {"activeDesktop","activeObs"}.
rt::json::Ordered to_json(const OverlayPrefs& p);
// {"prefs":{...},"installed":[...]}.
rt::json::Ordered to_json(const OverlayCatalog& c);

// Strict manifest decoding: an object with the four string members (others skipped), or an
// array of exactly four strings; no BOM, no duplicate member, only white space after the
// value. The error is the JSON reader's description ("missing field `author`", ...).
rt::Result<OverlayManifest> decode_overlay_manifest(std::string_view json_text);

// The built-in entry {"default","Halvo","1.0","Clean, minimal, dark"}.
OverlayManifest builtin_overlay_manifest();

// One plain folder name: not empty, not "." or "..", without "/", "\", ":" and without
// control characters (NUL included).
bool is_valid_overlay_name(std::string_view name);

// <app data>/overlays, created with its parents when nothing exists there.
// "Cannot find config directory" / "Failed to create overlays dir: {}".
rt::Result<fs::path> overlays_dir();
// <app data>/overlay_prefs.json; nullopt without an application-data folder. Creates nothing.
std::optional<fs::path> overlay_prefs_path();
// Never fails: whatever cannot be read gives "default".
OverlayPrefs load_overlay_prefs();
// {"desktop":…,"obs":…}, written atomically; every failure is ignored.
void save_overlay_prefs(const OverlayPrefs& prefs);
// The built-in entry, then every installed skin folder with a valid manifest, in listing order.
std::vector<OverlayManifest> scan_installed_overlays();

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
