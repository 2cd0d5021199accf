#pragma once
// The live state as the monitor last published it.
#include "halvo/platform/shell/app_handle.hpp"
#include "halvo/platform/shell/ipc.hpp"

namespace halvo::desktop::monitor {

using platform::shell::AppHandle;
using platform::shell::Reply;
using platform::shell::Task;

Task<Reply> get_monitor_state(AppHandle& app);

}  // namespace halvo::desktop::monitor
