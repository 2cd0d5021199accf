#pragma once
// Every file and folder the application keeps directly in its data folder. Each owner names its
// entry beside its own code and takes its path from it; this table lists them all, and the data
// reset walks it.
#include <array>
#include <string_view>

#include "context/app_context.hpp"
#include "halvo/core/session/export_format.hpp"
#include "halvo/core/session/manager.hpp"
#include "halvo/overlay/storage.hpp"
#include "halvo/rt/files.hpp"
#include "halvo/telemetry/storage.hpp"
#include "overlay/state.hpp"
#include "settings/storage.hpp"

namespace halvo::desktop::settings {

struct AppDataRow {
  rt::AppDataEntry entry;
  std::string_view owner;
  WipeStep wipe;
};

inline constexpr std::array APP_DATA = {
    AppDataRow{APP_SETTINGS_FILE, "settings", WipeStep::files},
    AppDataRow{BLE_PREFS_FILE, "settings: the remembered sensor", WipeStep::sensor},
    AppDataRow{halvo::overlay::OVERLAY_PREFS_FILE, "overlay catalogue: the active skins", WipeStep::files},
    AppDataRow{overlay::OVERLAY_STATE_FILE, "desktop overlay window", WipeStep::files},
    AppDataRow{core::EXPORT_FORMAT_FILE, "sessions: the export format", WipeStep::files},
    AppDataRow{halvo::overlay::OVERLAYS_DIR, "overlay catalogue: the installed skins", WipeStep::files},
    AppDataRow{core::SESSIONS_DIR, "sessions: the saved files and the recovery file", WipeStep::files},
    // Removed by the telemetry reset that follows the wipe.
    AppDataRow{halvo::telemetry::TELEMETRY_DIR, "telemetry", WipeStep::none},
    // The page's theme survives a reset.
    AppDataRow{WEBVIEW_DIR, "web views", WipeStep::none},
};

}  // namespace halvo::desktop::settings
