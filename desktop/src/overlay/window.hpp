#pragma once
// The desktop overlay window: a transparent, undecorated, always-on-top popup that shows the
// overlay server's desktop page, lets clicks through, and takes the mouse only while the drag
// shortcut is held (drag mode).
//
// Everything that changes drag mode or the pass-through (the toggle, the shortcut's press and
// release) runs as one job each on the main thread's queue, in the order the events came. So a
// release can never overtake its press, and a hide never interleaves with either: a tap can
// not leave drag mode on.
//
// The window stays on "about:blank" until the overlay server has bound its port
// (on_overlay_server_listening): a page loaded before that could come from another program
// holding the port, and the window grants that origin a drag.
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "halvo/platform/shell/app_handle.hpp"
#include "halvo/rt/result.hpp"
#include "halvo/rt/runtime.hpp"
#include "overlay/state.hpp"

namespace halvo::desktop::overlay {

inline constexpr std::string_view OVERLAY_WINDOW_LABEL = "overlay";
inline constexpr std::string_view OVERLAY_WINDOW_TITLE = "Halvo Overlay";
inline constexpr std::uint32_t OVERLAY_SIZE_LIMIT = 10000;
inline constexpr std::uint32_t OVERLAY_RESET_SIZE = 150;

// What the window keeps between calls, one per application in its shared state as a
// std::shared_ptr: registered with the managers (manage_state), before the overlay server
// starts, so the server's port can never arrive first.
struct OverlayWindowState {
  // Drag mode is on. Changed only by atomic swaps.
  std::atomic<bool> drag_mode{false};
  // The port the overlay server listens on; 0 until it has bound it.
  std::atomic<std::uint16_t> server_port{0};
};

// Registers a fresh state: drag mode off, no server listening. Nothing when one is there.
void manage_overlay_window_state(platform::shell::StateRegistry& state);
// The registered state; std::logic_error when setup has not registered one.
OverlayWindowState& overlay_window_state(platform::shell::AppHandle& app);

// Runs in every page of the window before the page's own scripts: keeps __HALVO_DRAG_MODE__ in
// step with "halvo-dragmode" events and, while it is set, turns a left press into a window drag.
extern const std::string_view OVERLAY_INIT_SCRIPT;
// A function expression taking the flag; drag_mode_script() applies it to true or false.
extern const std::string_view DRAG_MODE_SCRIPT;
// One of two constant texts: DRAG_MODE_SCRIPT applied to the flag.
const std::string& drag_mode_script(bool active);

// "http://127.0.0.1:{port}/desktop".
std::string desktop_page_url(std::uint16_t port);

// Builds the window, hidden, from the stored geometry. "Failed to create overlay window: {}".
// Called once by setup.
rt::Status create_overlay_window(platform::shell::AppHandle& app);

// The overlay server is listening on `port` (its on_listening): from now on shows and reloads
// load its desktop page, and a window already shown loads it at once. Any thread.
void on_overlay_server_listening(platform::shell::AppHandle& app, std::uint16_t port);

// Shows the hidden window (stored size and position, the desktop page, click-through) or hides
// the shown one (geometry stored, drag mode ended). Answers whether it is shown afterwards, or
// "Overlay window not found", "Failed to check visibility: {}", "Failed to load overlay: {}",
// "Failed to show: {}", "Failed to hide: {}". Runs on the main thread's queue; any thread.
rt::Task<rt::Result<bool>> toggle_overlay_window(platform::shell::AppHandle& app);
// The same, for callers already on the main thread (the tray).
rt::Result<bool> toggle_overlay_window_on_main(platform::shell::AppHandle& app);

// Loads the desktop page again, shown or hidden: "Overlay window not found",
// "Failed to reload overlay: {}". Any thread.
rt::Status reload_overlay_window(platform::shell::AppHandle& app);

// Stores min(width, 10000) x min(height, 10000) and sizes the window (at least 1 x 1) when it
// exists; answers the stored size. Never fails. Any thread.
OverlaySize resize_overlay_window(platform::shell::AppHandle& app, std::uint32_t width, std::uint32_t height);

// 150 x 150 centred on the window's monitor (else the primary one; else at 100, 100), stored
// also without a window; answers 150 x 150. Never fails. Any thread.
OverlaySize reset_overlay_window(platform::shell::AppHandle& app);

// Shortcut pressed / released, on the main thread; every failure is dropped.
void enable_overlay_drag_mode(platform::shell::AppHandle& app);
void disable_overlay_drag_mode(platform::shell::AppHandle& app);

// The drag shortcut's handler: queues the press or release on the main thread, in the order the
// events arrive (the press comes on the main thread, the release on the service's thread).
void on_drag_shortcut(platform::shell::AppHandle& app, bool pressed);

}  // namespace halvo::desktop::overlay
