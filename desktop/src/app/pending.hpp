#pragma once
// Declarations of what the command table and the overlay window provide (pending_stubs.cpp
// stands in for them until they land).
#include "halvo/platform/shell/app_handle.hpp"
#include "halvo/rt/result.hpp"

namespace halvo::desktop {
void register_commands(platform::shell::Router& router);
}
namespace halvo::desktop::overlay {
rt::Status create_overlay_window(platform::shell::AppHandle& app);
void on_drag_shortcut(platform::shell::AppHandle& app, bool pressed);
}  // namespace halvo::desktop::overlay
