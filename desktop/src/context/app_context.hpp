#pragma once
// What the shell is told about this application: identity, windows, icon, updater settings of
// the build, grants, allowed frames and the embedded front end.
#include "halvo/platform/shell/context.hpp"
#include "halvo/rt/files.hpp"

namespace halvo::desktop {

// The web views' storage in the application-data folder (the page keeps its theme there).
inline constexpr rt::AppDataEntry WEBVIEW_DIR{"webview", rt::AppDataEntry::Kind::folder};

// Identity ("Halvo", "0.1.1", "com.halvolab"), the window "main" (index.html, "Halvo",
// 1280 x 720, centred, hidden, undecorated, resizable), the default icon, the updater settings
// of the build, the grant table and the overlay server's frames.
platform::shell::AppContext build_app_context(const platform::shell::AssetTable& assets);

// The web views' folders: WEBVIEW_DIR, which the data reset leaves alone so the theme the page
// keeps there survives it, and "$XDG_CACHE_HOME/halvo/webview" (else
// "~/.cache/halvo/webview"). A folder that cannot be formed stays empty: the engine's default.
platform::shell::WebStorage web_storage_folders();

}  // namespace halvo::desktop
