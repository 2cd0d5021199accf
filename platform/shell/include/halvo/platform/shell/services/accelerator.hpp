#pragma once
// Accelerator texts of the global shortcut: modifier names and one key joined by "+",
// "CommandOrControl+Shift+Space" or "CommandOrControl+Alt+KeyD" (the settings page records
// the layout-independent key codes of web keyboard events). "CommandOrControl" is Control
// here, "Command"/"Cmd"/"Meta"/"Super" the logo key. Names are matched without regard to case;
// bare letters, digits and key names ("A", "5", "F5", "Esc") are accepted for hand-edited files.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "halvo/platform/shell/result.hpp"

namespace halvo::platform::shell {

enum Modifier : std::uint8_t {
  CTRL = 1,
  ALT = 2,
  SHIFT = 4,
  SUPER = 8,
};

struct Accelerator {
  std::uint8_t modifiers = 0;  // Modifier bits
  std::string key;             // canonical key code: "KeyA", "Digit5", "Space", "F5", "ArrowUp", ...
  // Canonical text: modifiers in the order CommandOrControl, Alt, Shift, Super, then the key.
  std::string text() const;
  bool operator==(const Accelerator&) const = default;
};

// The accelerator, or an error text saying what is wrong with `text`.
Result<Accelerator> parse_accelerator(std::string_view text);

// The physical key of a canonical key code: its Linux input (evdev) code and the keysym it
// gives on a US layout. Unknown codes give nullptr.
struct KeyInfo {
  std::string_view code;
  unsigned evdev;
  unsigned long us_keysym;
};
const KeyInfo* find_key(std::string_view code);
std::span<const KeyInfo> known_keys();

}  // namespace halvo::platform::shell
