/*
 * Wraps the overlay window operations as command coroutines, turning each result into a JSON
 * reply, or into an error reply carrying the operation's text.
 */
#include "overlay/window_commands.hpp"

#include "overlay/state.hpp"
#include "overlay/window.hpp"

namespace halvo::desktop::overlay {

namespace {

Reply size_reply(const OverlaySize& s) { return Reply::json(to_json(s)); }

}  // namespace

Task<Reply> toggle_overlay(AppHandle& app) {
  auto shown = co_await toggle_overlay_window(app);
  if (!shown.ok()) co_return Reply::error(shown.error());
  // The boolean is the window's visibility after the toggle.
  co_return Reply::json(rt::json::Value(shown.value()));
}

Task<Reply> is_overlay_visible(AppHandle& app) {
  platform::shell::WindowPtr w = app.window(OVERLAY_WINDOW_LABEL);
  if (!w) co_return Reply::error("Overlay window not found");
  auto visible = w->is_visible();
  if (!visible.ok()) co_return Reply::error("Failed to read visibility: " + visible.error());
  co_return Reply::json(rt::json::Value(visible.value()));
}

Task<Reply> reload_desktop_overlay(AppHandle& app) {
  auto st = reload_overlay_window(app);
  co_return st.ok() ? Reply::null() : Reply::error(st.error());
}

// Reads the stored file, not the live window, so a size changed by dragging the window's edges
// appears only after the geometry is next stored.
Task<Reply> get_overlay_size(AppHandle&) { co_return size_reply(overlay_size_of(load_overlay_state())); }

Task<Reply> set_overlay_size(AppHandle& app, std::uint32_t width, std::uint32_t height) {
  co_return size_reply(resize_overlay_window(app, width, height));
}

Task<Reply> reset_overlay_size(AppHandle& app) { co_return size_reply(reset_overlay_window(app)); }

}  // namespace halvo::desktop::overlay
