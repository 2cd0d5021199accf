#pragma once
// The live state as the monitor last published it.
#include "commands/decode.hpp"

namespace halvo::desktop::monitor {

commands::Task<commands::Reply> get_monitor_state(commands::AppHandle& app);

}  // namespace halvo::desktop::monitor
