#pragma once
// The settings read and the data reset.
#include "commands/decode.hpp"

namespace halvo::desktop::settings {

commands::Task<commands::Reply> get_app_settings(commands::AppHandle& app);
commands::Task<commands::Reply> reset_app_data(commands::AppHandle& app);

}  // namespace halvo::desktop::settings
