#include "settings/commands.hpp"

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "context/state.hpp"
#include "halvo/core/ble/manager.hpp"
#include "halvo/core/session/manager.hpp"
#include "halvo/platform/shell/services/autostart.hpp"
#include "halvo/rt/files.hpp"
#include "halvo/rt/log.hpp"
#include "halvo/telemetry/manager.hpp"
#include "halvo/telemetry/storage.hpp"
#include "settings/app_data.hpp"
#include "settings/manager.hpp"
#include "settings/storage.hpp"
#include "settings/update_command.hpp"

namespace halvo::desktop::settings {

namespace fs = std::filesystem;
using state::shared;

namespace {

bool present(const fs::path& p) {
  std::error_code ec;
  const auto type = fs::symlink_status(p, ec).type();
  return type != fs::file_type::not_found && type != fs::file_type::none;
}

// What the reset should have removed and is still there.
std::vector<std::string> survivors(const fs::path& telemetry_folder) {
  std::vector<std::string> out;
  if (const auto base = rt::app_data_dir()) {
    for (const AppDataRow& row : APP_DATA) {
      const fs::path p = *base / row.entry.name;
      if (row.wipe != WipeStep::none && present(p)) out.push_back(p.string());
    }
  }
  // The telemetry folder comes back holding only the new identifier.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(telemetry_folder, ec))
    if (e.path().filename() != "anon_id") out.push_back(e.path().string());
  return out;
}

}  // namespace

Task<Reply> get_app_settings(AppHandle& app) {
  auto manager = shared<SettingsManager>(app);
  co_return Reply::json(to_json(manager->get()));
}

Task<Reply> reset_app_data(AppHandle& app) {
  auto manager = shared<SettingsManager>(app);
  const core::BleManager ble = state::link_manager(app);
  auto sessions = shared<core::SessionManager>(app);
  auto telemetry = shared<halvo::telemetry::Telemetry>(app);
  platform::shell::Autostart* autostart = state::service<platform::shell::Autostart>(app);

  // The whole reset is one settings change: an update that comes meanwhile runs after it, and
  // cannot turn launch at sign-in back on between the turning off and the store of the defaults.
  auto hold = co_await manager->hold_for_change();
  // A recording would write its recovery file again within a minute, bringing back the
  // sessions folder just wiped.
  (void)co_await sessions->discard_recording();
  co_await ble.disconnect();
  wipe_app_data_files(WipeStep::sensor);
  if (autostart) {
    if (auto off = autostart->disable(); !off)
      rt::log_warn(SETTINGS_COMMANDS_LOG_TARGET, "Failed to disable autostart during reset: {}", off.error());
  }
  wipe_app_data_files(WipeStep::files);
  co_await telemetry->reset();
  // Every step has run; what could not be removed is reported rather than passed off as done.
  const auto left = survivors(halvo::telemetry::telemetry_dir(telemetry->config().data_dir));
  AppSettings defaults;
  (void)co_await manager->update(defaults);
  if (!left.empty()) co_return Reply::error(fmt::format("Reset incomplete: could not remove {}", fmt::join(left, ", ")));
  co_return Reply::null();
}

}  // namespace halvo::desktop::settings
