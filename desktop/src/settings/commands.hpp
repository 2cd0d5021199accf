#pragma once
// The settings read and the data reset.
#include "halvo/platform/shell/app_handle.hpp"
#include "halvo/platform/shell/ipc.hpp"

namespace halvo::desktop::settings {

using platform::shell::AppHandle;
using platform::shell::Reply;
using platform::shell::Task;

Task<Reply> get_app_settings(AppHandle& app);
Task<Reply> reset_app_data(AppHandle& app);

}  // namespace halvo::desktop::settings
