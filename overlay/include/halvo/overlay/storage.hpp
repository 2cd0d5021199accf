#pragma once
// Where the catalogue lives on disk: the skins folder, the saved choices and the scan of the
// installed skins.
#include <filesystem>
#include <optional>
#include <vector>

#include "halvo/overlay/catalog.hpp"
#include "halvo/rt/files.hpp"
#include "halvo/rt/result.hpp"

namespace halvo::overlay {

namespace fs = std::filesystem;

// The installed skins, one folder each, and the two active choices; in the application-data
// folder.
inline constexpr rt::AppDataEntry OVERLAYS_DIR{"overlays", rt::AppDataEntry::Kind::folder};
inline constexpr rt::AppDataEntry OVERLAY_PREFS_FILE{"overlay_prefs.json", rt::AppDataEntry::Kind::file};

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

}  // namespace halvo::overlay
