#pragma once
// The session timer as it last published.
#include "halvo/platform/shell/app_handle.hpp"
#include "halvo/platform/shell/ipc.hpp"

namespace halvo::desktop::timer {

using platform::shell::AppHandle;
using platform::shell::Reply;
using platform::shell::Task;

Task<Reply> get_timer(AppHandle& app);

}  // namespace halvo::desktop::timer
