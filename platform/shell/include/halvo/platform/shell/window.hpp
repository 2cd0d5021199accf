#pragma once
// One web-view window, addressed by its label. The same interface is served by the GTK shell
// and by the in-memory twin (testing/fake_app.hpp), so the overlay window and the commands
// are written once.
//
// Every operation may be called from any thread. The GTK shell carries it out on the main
// thread; from another thread the call waits for the main loop's answer (the main thread never
// waits for the runtime, so this cannot deadlock). After the event loop has ended every
// operation fails with "the event loop is not running".
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "halvo/platform/shell/result.hpp"

namespace halvo::platform::shell {

struct PhysicalPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const PhysicalPosition&) const = default;
};
struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PhysicalSize&) const = default;
};
struct LogicalPosition {
  double x = 0;
  double y = 0;
  bool operator==(const LogicalPosition&) const = default;
};
struct LogicalSize {
  double width = 0;
  double height = 0;
  bool operator==(const LogicalSize&) const = default;
};

struct Monitor {
  std::string name;
  PhysicalPosition position;  // physical pixels
  PhysicalSize size;          // physical pixels
  double scale_factor = 1.0;
  bool operator==(const Monitor&) const = default;
};

enum class WindowKind {
  normal,  // a managed top-level window
  // Override-redirect: no window-manager frame, so an empty input shape really lets clicks
  // through and keep-above holds; dragging is done by the shell itself. For overlays.
  popup,
};

// How a window is built. Sizes and the position are logical pixels.
struct WindowOptions {
  std::string label;
  std::string url = "about:blank";  // initial address; app pages are "halvo://localhost/..."
  std::string title;
  std::optional<LogicalPosition> position;  // none: placed by the window system (or centred)
  LogicalSize inner_size{800, 600};
  bool center = false;
  bool visible = true;
  bool decorated = true;
  bool resizable = true;
  bool skip_taskbar = false;
  bool transparent = false;  // RGBA visual and a transparent web-view background
  bool always_on_top = false;
  bool focusable = true;
  WindowKind kind = WindowKind::normal;
  // Runs in the top frame of every page the window loads, before the page's own scripts.
  std::string init_script;
};

class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;

  // Queries.
  virtual Result<bool> is_visible() = 0;
  virtual Result<bool> is_maximized() = 0;
  virtual Result<bool> is_minimized() = 0;
  virtual Result<bool> is_focused() = 0;
  virtual Result<PhysicalPosition> outer_position() = 0;
  virtual Result<PhysicalPosition> inner_position() = 0;
  virtual Result<PhysicalSize> inner_size() = 0;
  virtual Result<PhysicalSize> outer_size() = 0;
  virtual Result<double> scale_factor() = 0;
  virtual Result<std::string> title() = 0;
  virtual Result<std::string> url() = 0;
  // The monitor that holds the window; none when it is on no monitor.
  virtual Result<std::optional<Monitor>> current_monitor() = 0;
  virtual Result<std::optional<Monitor>> primary_monitor() = 0;
  virtual Result<std::vector<Monitor>> available_monitors() = 0;

  // Changes.
  virtual Status set_size(LogicalSize size) = 0;
  virtual Status set_position(PhysicalPosition position) = 0;
  virtual Status navigate(std::string_view url) = 0;
  virtual Status show() = 0;
  virtual Status hide() = 0;
  virtual Status minimize() = 0;
  virtual Status unminimize() = 0;
  virtual Status maximize() = 0;
  virtual Status unmaximize() = 0;
  virtual Status toggle_maximize() = 0;
  virtual Status set_focus() = 0;
  // Asks the window to close: the close-request handler may prevent it (WindowEvent).
  virtual Status close() = 0;
  // true: mouse input passes through the window (empty input shape); false: it takes input.
  virtual Status set_ignore_cursor_events(bool ignore) = 0;
  // Moves the window with the pointer, from the last real button press on it until release.
  virtual Status start_dragging() = 0;
  // Runs a constant script text in the top frame. Never build the text from a value: data
  // for a page goes through events (AppHandle::emit).
  virtual Status eval(std::string_view script) = 0;
};

using WindowPtr = std::shared_ptr<Window>;

// Window events delivered to the application's handler, on the main thread.
struct WindowEvent {
  enum class Kind { close_requested, destroyed, resized, moved, focused, unfocused };
  Kind kind;
  std::string label;
  // Only for close_requested: keeps the window open.
  void prevent_close() { close_prevented = true; }
  bool close_prevented = false;
};

using WindowEventHandler = std::function<void(const WindowPtr& window, WindowEvent& event)>;

}  // namespace halvo::platform::shell
