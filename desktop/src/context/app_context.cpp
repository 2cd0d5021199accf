/*
 * Builds the application description the shell starts from, and the web views' storage folders,
 * out of fixed values, build-time macros and the grant, frame and icon helpers.
 */
#include "context/app_context.hpp"

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "context/grants.hpp"
#include "context/icon.hpp"
#include "halvo/rt/files.hpp"

#ifndef HALVO_API_HOST
#define HALVO_API_HOST ""
#endif
#ifndef HALVO_UPDATER_PUBKEY
#define HALVO_UPDATER_PUBKEY ""
#endif

namespace halvo::desktop {

using namespace platform::shell;

namespace {

namespace fs = std::filesystem;

// As for the data folder: a relative XDG_CACHE_HOME is ignored.
std::optional<fs::path> cache_dir() {
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  // Example: with XDG_CACHE_HOME=relative/dir and HOME=/home/u the result is /home/u/.cache/halvo;
  // with neither variable usable there is no folder.
  if (xdg && *xdg && fs::path(xdg).is_absolute()) return fs::path(xdg) / "halvo";
  const char* home = std::getenv("HOME");
  if (home && *home) return fs::path(home) / ".cache" / "halvo";
  return std::nullopt;
}

}  // namespace

WebStorage web_storage_folders() {
  WebStorage out;
  if (auto data = rt::app_data_path(WEBVIEW_DIR)) out.data_dir = data->string();
  if (auto cache = cache_dir()) out.cache_dir = (*cache / WEBVIEW_DIR.name).string();
  return out;
}

AppContext build_app_context(const AssetTable& assets) {
  AppContext ctx;
  ctx.identity = Identity{"Halvo", "0.1.1", "com.halvolab"};

  WindowOptions main;
  main.label = std::string(MAIN_WINDOW);
  main.url = std::string(APP_ORIGIN) + "/index.html";
  main.title = "Halvo";
  main.inner_size = {1280, 720};
  main.center = true;
  // Starts hidden, so it appears only once something shows it, such as show_main_window.
  main.visible = false;
  main.decorated = false;
  main.resizable = true;
  ctx.windows.push_back(std::move(main));
  ctx.main_window = std::string(MAIN_WINDOW);

  ctx.default_window_icon = render_app_icon(32);

  const std::string host = HALVO_API_HOST;
  // When the build gives no host, no endpoint is added; the double-braced placeholders are kept
  // literally in the string.
  if (!host.empty())
    ctx.updater.endpoints.push_back("https://" + host + "/v1/update/{{target}}-{{arch}}/{{current_version}}");
  ctx.updater.pubkey = HALVO_UPDATER_PUBKEY;

  ctx.grants = application_grants();
  ctx.frame_origins = overlay_frame_origins();
  // Only the address is kept, so the table passed in must outlive the context.
  ctx.assets = &assets;
  ctx.web_storage = web_storage_folders();
  return ctx;
}

}  // namespace halvo::desktop
