#pragma once
// The application context: what the shell is told about the application at build time.
#include <cstdint>
#include <string>
#include <vector>

#include "halvo/platform/shell/assets.hpp"
#include "halvo/platform/shell/permissions.hpp"
#include "halvo/platform/shell/window.hpp"

namespace halvo::platform::shell {

struct Identity {
  std::string product_name;  // "Halvo"
  std::string version;       // "0.1.1"
  std::string identifier;    // "com.halvolab"
};

struct UpdaterSettings {
  // "https://{api host}/v1/update/{{target}}-{{arch}}/{{current_version}}"; empty when the
  // build sets no API host (then nothing is checked).
  std::vector<std::string> endpoints;
  std::string pubkey;  // minisign public key (Base64 of the key file), a build setting
};

struct Icon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;  // straight (not premultiplied) RGBA, row by row
};

struct AppContext {
  Identity identity;
  std::vector<WindowOptions> windows;  // created hidden before the setup hook runs
  Icon default_window_icon;
  UpdaterSettings updater;
  GrantTable grants;
  const AssetTable* assets = nullptr;  // served under halvo://localhost/
};

// Identity, the window "main" (index.html, "Halvo", 1280 x 720, centred, hidden, undecorated,
// resizable), the default icon, the updater settings of the build and the grant table.
AppContext build_app_context(const AssetTable& assets);

// The default window icon, drawn in code: a heart on a rounded square, `size` x `size`.
Icon render_app_icon(std::uint32_t size);

}  // namespace halvo::platform::shell
