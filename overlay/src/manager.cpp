#include "halvo/overlay/manager.hpp"

#include <system_error>

#include "halvo/rt/files.hpp"
#include "halvo/rt/names.hpp"
#include "halvo/rt/utf8.hpp"

namespace halvo::overlay {

namespace json = rt::json;

rt::json::Ordered to_json(const OverlayManifest& m) {
  json::Ordered o = json::Ordered::object();
  o["name"] = m.name;
  o["author"] = m.author;
  o["version"] = m.version;
  o["description"] = m.description;
  return o;
}

rt::json::Ordered to_json(const OverlayPrefs& p) {
  json::Ordered o = json::Ordered::object();
  o["activeDesktop"] = p.active_desktop;
  o["activeObs"] = p.active_obs;
  return o;
}

rt::json::Ordered to_json(const OverlayCatalog& c) {
  json::Ordered list = json::Ordered::array();
  for (const auto& m : c.installed) list.push_back(to_json(m));
  json::Ordered o = json::Ordered::object();
  o["prefs"] = to_json(c.prefs);
  o["installed"] = std::move(list);
  return o;
}

rt::Result<OverlayManifest> decode_overlay_manifest(std::string_view json_text) {
  try {
    const json::Value v = json::parse_strict(json_text);
    if (v.is_array()) {
      if (v.size() != 4)
        return rt::Result<OverlayManifest>::failure("invalid length " + std::to_string(v.size()) +
                                                ", expected struct OverlayManifest with 4 elements");
      return OverlayManifest{json::as<std::string>(v[0]), json::as<std::string>(v[1]),
                             json::as<std::string>(v[2]), json::as<std::string>(v[3])};
    }
    const json::ObjectReader<json::Value> r(v, "struct OverlayManifest");
    return OverlayManifest{r.required<std::string>("name"), r.required<std::string>("author"),
                           r.required<std::string>("version"), r.required<std::string>("description")};
  } catch (const json::DecodeError& e) {
    return rt::Result<OverlayManifest>::failure(e.what());
  }
}

OverlayManifest builtin_overlay_manifest() {
  return OverlayManifest{std::string(DEFAULT_OVERLAY_NAME), "Halvo", "1.0", "Clean, minimal, dark"};
}

bool is_valid_overlay_name(std::string_view name) {
  // The colon as well: import staging folders carry one, so they are never taken for skins.
  return rt::is_plain_name(name) && name.find(':') == std::string_view::npos;
}

rt::Result<fs::path> overlays_dir() {
  auto base = rt::app_data_dir();
  if (!base) return rt::Result<fs::path>::failure("Cannot find config directory");
  fs::path dir = *base / "overlays";
  std::error_code ec;
  // Something already there (even a plain file) is returned as it is.
  if (fs::symlink_status(dir, ec).type() != fs::file_type::not_found && !ec) return dir;
  fs::create_directories(dir, ec);
  if (ec) return rt::Result<fs::path>::failure("Failed to create overlays dir: " + ec.message());
  return dir;
}

std::optional<fs::path> overlay_prefs_path() {
  auto base = rt::app_data_dir();
  if (!base) return std::nullopt;
  return *base / "overlay_prefs.json";
}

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
  fs::create_directories(path->parent_path(), ec);
  json::Ordered o = json::Ordered::object();
  o["desktop"] = prefs.active_desktop;
  o["obs"] = prefs.active_obs;
  (void)rt::write_file_atomic(*path, json::dump(o));  // failures stay silent
}

std::vector<OverlayManifest> scan_installed_overlays() {
  std::vector<OverlayManifest> list{builtin_overlay_manifest()};
  auto dir = overlays_dir();
  if (!dir) return list;
  std::error_code ec;
  fs::directory_iterator it(dir.value(), ec);
  if (ec) return list;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path entry = it->path();
    // A folder whose own name could never be served or deleted (an import's staging folder,
    // say) is not a skin.
    if (!is_valid_overlay_name(entry.filename().string())) continue;
    std::error_code e2;
    if (!fs::is_directory(entry, e2)) continue;
    auto text = rt::read_file(entry / "manifest.json");
    if (!text || !rt::is_valid_utf8(*text)) continue;
    auto m = decode_overlay_manifest(*text);
    if (m) list.push_back(std::move(m.value()));
  }
  return list;
}

OverlayManager::OverlayManager(MonitorReceiver monitor_rx) : monitor_rx_(std::move(monitor_rx)) {
  auto [ctx, crx] = rt::Watch<OverlayCatalog>::channel(OverlayCatalog{});
  catalog_tx_ = std::move(ctx);
  catalog_rx_ = std::move(crx);
  auto [rtx, rrx] = rt::Watch<std::uint64_t>::channel(0);
  reload_tx_ = std::move(rtx);
  reload_rx_ = std::move(rrx);
}

void OverlayManager::refresh(OverlayPrefs prefs) {
  auto installed = scan_installed_overlays();
  catalog_tx_.send(OverlayCatalog{std::move(prefs), std::move(installed)});
}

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
  if (name == DEFAULT_OVERLAY_NAME) co_return R::failure("Cannot delete the bundled default overlay");
  const std::string not_found = "Overlay '" + name + "' not found";
  if (!is_valid_overlay_name(name)) co_return R::failure(not_found);
  auto guard = co_await choice_lock_.lock();
  auto dir = overlays_dir();
  if (!dir) co_return R::failure(dir.error());
  const fs::path folder = dir.value() / name;
  std::error_code ec;
  if (fs::symlink_status(folder, ec).type() == fs::file_type::not_found) co_return R::failure(not_found);
  // The folder goes first: the saved choices never move ahead of what is on disk.
  fs::remove_all(folder, ec);
  if (ec) co_return R::failure("Failed to delete overlay '" + name + "': " + ec.message());
  OverlayPrefs prefs = snapshot().prefs;
  bool changed = false;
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
  auto counter = co_await reload_counter_.lock();
  *counter += 1;
  reload_tx_.send(*counter);
}

}  // namespace halvo::overlay
