#pragma once
// The overlay window's commands: is_overlay_visible, reload_desktop_overlay, get_overlay_size,
// set_overlay_size, reset_overlay_size and toggle_overlay.
#include "halvo/platform/shell/ipc.hpp"

namespace halvo::desktop::overlay {

void add_window_commands(platform::shell::Router& router);

}  // namespace halvo::desktop::overlay
