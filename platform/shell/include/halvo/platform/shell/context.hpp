#pragma once
// The application context: what the shell is told about the application by its caller. The
// shell itself knows no product, window, page or port: all of it arrives here as data.
#include <cstdint>
#include <string>
#include <vector>

#include "halvo/platform/shell/assets.hpp"
#include "halvo/platform/shell/permissions.hpp"
#include "halvo/platform/shell/window.hpp"

namespace halvo::platform::shell {

struct Identity {
  std::string product_name;
  std::string version;       // semantic version
  std::string identifier;    // reverse-domain application id
};

struct UpdaterSettings {
  // Check addresses with the placeholders {{target}}, {{arch}} and {{current_version}};
  // empty: nothing is checked.
  std::vector<std::string> endpoints;
  std::string pubkey;  // minisign public key (Base64 of the key file)
};

struct Icon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;  // straight (not premultiplied) RGBA, row by row
};

// Where the web views keep what pages store (local storage, IndexedDB, cookies) and what they
// cache. An empty folder leaves that part in the web engine's default place.
struct WebStorage {
  std::string data_dir;
  std::string cache_dir;
};

struct AppContext {
  Identity identity;
  std::vector<WindowOptions> windows;  // created hidden before the setup hook runs
  // The window of the application's main page: dialogs are modal to it, and automation
  // (WebKitWebDriver) is handed its view first.
  std::string main_window;
  Icon default_window_icon;
  UpdaterSettings updater;
  GrantTable grants;
  // Pages that the application's own pages may show in frames; every other foreign frame is
  // refused. (Frames never reach the bridge, whatever their origin.)
  std::vector<UrlPattern> frame_origins;
  const AssetTable* assets = nullptr;  // served under halvo://localhost/
  WebStorage web_storage;  // shared by every window
};

}  // namespace halvo::platform::shell
