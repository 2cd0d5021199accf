/*
 * Declares handlers that each take the application handle and complete with a Reply. The size
 * commands answer a width and height object; the others answer a boolean, null or an error text.
 */
#pragma once
// The overlay window's commands: toggle_overlay, is_overlay_visible, reload_desktop_overlay,
// get_overlay_size, set_overlay_size and reset_overlay_size.
#include <cstdint>

#include "halvo/platform/shell/app_handle.hpp"
#include "halvo/platform/shell/ipc.hpp"

namespace halvo::desktop::overlay {

using platform::shell::AppHandle;
using platform::shell::Reply;
using platform::shell::Task;

Task<Reply> toggle_overlay(AppHandle& app);
Task<Reply> is_overlay_visible(AppHandle& app);
Task<Reply> reload_desktop_overlay(AppHandle& app);
Task<Reply> get_overlay_size(AppHandle& app);
Task<Reply> set_overlay_size(AppHandle& app, std::uint32_t width, std::uint32_t height);
Task<Reply> reset_overlay_size(AppHandle& app);

}  // namespace halvo::desktop::overlay
