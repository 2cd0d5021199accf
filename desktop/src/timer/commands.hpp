#pragma once
// The session timer as it last published.
#include "commands/decode.hpp"

namespace halvo::desktop::timer {

commands::Task<commands::Reply> get_timer(commands::AppHandle& app);

}  // namespace halvo::desktop::timer
