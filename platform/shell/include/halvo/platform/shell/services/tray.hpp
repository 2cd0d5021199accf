#pragma once
// The tray icon: our own StatusNotifierItem over D-Bus (menu through com.canonical.dbusmenu),
// so that a left click reaches the program as an activation instead of opening the menu. Where
// no StatusNotifier host runs, the XEmbed status icon (system tray) takes its place; where
// neither exists, the tray cannot be built and says so.
//
// Build, use and destroy on the main thread; every handler is called there.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "halvo/platform/shell/result.hpp"

namespace halvo::platform::shell {

struct TrayImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;  // straight RGBA, row by row
};

// Decodes a PNG file into a TrayImage, or the decoder's error text.
Result<TrayImage> decode_png(std::span<const std::uint8_t> png);

struct TrayMenuItem {
  std::string id;
  std::string text;
  bool enabled = true;
};

enum class MouseButton { left, right, middle };
enum class ButtonState { up, down };

struct TrayIconEvent {
  enum class Kind { click, double_click, enter, move, leave };
  Kind kind = Kind::click;
  MouseButton button = MouseButton::left;
  ButtonState state = ButtonState::up;
  int x = 0;  // screen position, when the host tells it
  int y = 0;
};

struct TrayOptions {
  std::string id;       // the item's identifier ("tray")
  std::string title;    // the application's name
  TrayImage image;
  std::string tooltip;
  std::vector<TrayMenuItem> menu;
  // false: a left click is only reported, the menu opens on the right button.
  bool menu_on_left_click = false;
  std::function<void(const std::string& item_id)> on_menu;
  std::function<void(const TrayIconEvent& event)> on_icon;
};

class Tray {
 public:
  virtual ~Tray() = default;
  // "StatusNotifierItem" or "XEmbed".
  virtual std::string backend() const = 0;
  virtual void set_tooltip(const std::string& text) = 0;
};

// Builds the tray (main thread, GTK initialised). Fails when neither a StatusNotifier watcher
// nor an XEmbed system tray is there, or the menu cannot be made.
Result<std::unique_ptr<Tray>> build_tray(TrayOptions options);

}  // namespace halvo::platform::shell

namespace halvo::platform::shell {
// How the program builds its tray; build_tray in production, a twin in tests.
using TrayBuilder = std::function<Result<std::unique_ptr<Tray>>(TrayOptions options)>;
}  // namespace halvo::platform::shell
