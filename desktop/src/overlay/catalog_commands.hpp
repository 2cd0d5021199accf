#pragma once
// The overlay catalogue commands: the installed skins and the two choices, import, deletion
// and the reload of the open overlay pages.
#include <string>

#include "halvo/platform/shell/app_handle.hpp"
#include "halvo/platform/shell/ipc.hpp"

namespace halvo::desktop::overlay {

using platform::shell::AppHandle;
using platform::shell::Reply;
using platform::shell::Task;

Task<Reply> get_overlay_state(AppHandle& app);
Task<Reply> set_active_overlay_desktop(AppHandle& app, std::string name);
Task<Reply> set_active_overlay_obs(AppHandle& app, std::string name);
Task<Reply> import_overlay(AppHandle& app, std::string path);
Task<Reply> delete_overlay(AppHandle& app, std::string name);
Task<Reply> reload_obs_overlay(AppHandle& app);

}  // namespace halvo::desktop::overlay
