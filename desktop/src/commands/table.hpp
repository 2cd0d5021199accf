#pragma once
// The program's commands: every name the front end may call, with its argument keys and types.
#include <span>
#include <string_view>

#include "halvo/platform/shell/ipc.hpp"

namespace halvo::desktop {

// Registers all 32 commands.
void register_commands(platform::shell::Router& router);

// The 32 names in table order.
std::span<const std::string_view> command_names();

}  // namespace halvo::desktop
