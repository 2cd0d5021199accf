/*
 * Keeps the overlay skins folder and the overlay preferences file under the app data path.
 * `scan_installed_overlays` relies on `overlays_dir` and lists the built-in skin first, then the
 * folder's valid skins. Preferences hold two strings, desktop and obs, and loading never fails.
 */
#include "halvo/overlay/storage.hpp"

#include <system_error>

#include "halvo/rt/files.hpp"
#include "halvo/rt/utf8.hpp"

namespace halvo::overlay {

namespace json = rt::json;

rt::Result<fs::path> overlays_dir() {
  const auto found = rt::app_data_path(OVERLAYS_DIR);
  if (!found) return rt::Result<fs::path>::failure("Cannot find config directory");
  const fs::path& dir = *found;
  std::error_code ec;
  // Something already there (even a plain file) is returned as it is.
  if (fs::symlink_status(dir, ec).type() != fs::file_type::not_found && !ec) return dir;
  // Also creates any missing parents.
  fs::create_directories(dir, ec);
  if (ec) return rt::Result<fs::path>::failure("Failed to create overlays dir: " + ec.message());
  return dir;
}

std::optional<fs::path> overlay_prefs_path() { return rt::app_data_path(OVERLAY_PREFS_FILE); }

OverlayPrefs load_overlay_prefs() {
  OverlayPrefs prefs;
  auto path = overlay_prefs_path();
  if (!path) return prefs;
  auto text = rt::read_file(*path);
  if (!text || !rt::is_valid_utf8(*text)) return prefs;
  json::Value v;
  try {
    v = json::parse_strict(*text);
  } catch (const json::DecodeError&) {
    return prefs;
  }
  // A top-level array or number leaves both members at their defaults.
  if (!v.is_object()) return prefs;
  // Each member is judged on its own.
  if (auto it = v.find("desktop"); it != v.end() && it->is_string()) prefs.active_desktop = it->get<std::string>();
  if (auto it = v.find("obs"); it != v.end() && it->is_string()) prefs.active_obs = it->get<std::string>();
  return prefs;
}

void save_overlay_prefs(const OverlayPrefs& prefs) {
  auto path = overlay_prefs_path();
  if (!path) return;
  std::error_code ec;
  // The error is ignored, and the write's result is dropped as well.
  fs::create_directories(path->parent_path(), ec);
  json::Ordered o = json::Ordered::object();
  o["desktop"] = prefs.active_desktop;
  o["obs"] = prefs.active_obs;
  (void)rt::write_file_atomic(*path, json::dump(o));  // failures stay silent
}

std::vector<OverlayManifest> scan_installed_overlays() {
  // The built-in skin stays first even when the folder cannot be read.
  std::vector<OverlayManifest> list{builtin_overlay_manifest()};
  auto dir = overlays_dir();
  if (!dir) return list;
  std::error_code ec;
  fs::directory_iterator it(dir.value(), ec);
  if (ec) return list;
  // An error partway through the listing stops the scan but keeps the skins already found.
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path entry = it->path();
    // A folder whose own name could never be served or deleted (an import's staging folder,
    // say) is not a skin.
    if (!is_valid_overlay_name(entry.filename().string())) continue;
    std::error_code e2;
    // An error while checking counts as not a folder, so the entry is skipped.
    if (!fs::is_directory(entry, e2)) continue;
    auto text = rt::read_file(entry / "manifest.json");
    if (!text || !rt::is_valid_utf8(*text)) continue;
    auto m = decode_overlay_manifest(*text);
    // A manifest that fails to decode is skipped without a message.
    if (m) list.push_back(std::move(m.value()));
  }
  return list;
}

}  // namespace halvo::overlay
