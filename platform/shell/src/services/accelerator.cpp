/*
 * Maps web key codes to evdev codes and US-layout keysyms, and parses shortcut text such as
 * "CmdOrCtrl+Shift+S" into an Accelerator that holds modifier bits and a canonical key code. Parts
 * are split on "+", trimmed and compared in lower case. Each part before the last must be a
 * modifier name, and the last must name a key, found by code, by alias, or as a bare letter or
 * digit. Accelerator::text writes the canonical form back, with the modifiers in a fixed order.
 */
#include "halvo/platform/shell/services/accelerator.hpp"

#include <X11/XF86keysym.h>
#include <X11/keysym.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <vector>

#include "halvo/rt/utf8.hpp"

namespace halvo::platform::shell {
namespace {

// Key codes of web keyboard events, with the evdev code of the key at that position and its
// keysym on a US layout.
constexpr KeyInfo KEYS[] = {
    {"KeyA", 30, XK_a}, {"KeyB", 48, XK_b}, {"KeyC", 46, XK_c}, {"KeyD", 32, XK_d},
    {"KeyE", 18, XK_e}, {"KeyF", 33, XK_f}, {"KeyG", 34, XK_g}, {"KeyH", 35, XK_h},
    {"KeyI", 23, XK_i}, {"KeyJ", 36, XK_j}, {"KeyK", 37, XK_k}, {"KeyL", 38, XK_l},
    {"KeyM", 50, XK_m}, {"KeyN", 49, XK_n}, {"KeyO", 24, XK_o}, {"KeyP", 25, XK_p},
    {"KeyQ", 16, XK_q}, {"KeyR", 19, XK_r}, {"KeyS", 31, XK_s}, {"KeyT", 20, XK_t},
    {"KeyU", 22, XK_u}, {"KeyV", 47, XK_v}, {"KeyW", 17, XK_w}, {"KeyX", 45, XK_x},
    {"KeyY", 21, XK_y}, {"KeyZ", 44, XK_z},
    {"Digit1", 2, XK_1}, {"Digit2", 3, XK_2}, {"Digit3", 4, XK_3}, {"Digit4", 5, XK_4},
    {"Digit5", 6, XK_5}, {"Digit6", 7, XK_6}, {"Digit7", 8, XK_7}, {"Digit8", 9, XK_8},
    {"Digit9", 10, XK_9}, {"Digit0", 11, XK_0},
    {"F1", 59, XK_F1}, {"F2", 60, XK_F2}, {"F3", 61, XK_F3}, {"F4", 62, XK_F4},
    {"F5", 63, XK_F5}, {"F6", 64, XK_F6}, {"F7", 65, XK_F7}, {"F8", 66, XK_F8},
    {"F9", 67, XK_F9}, {"F10", 68, XK_F10}, {"F11", 87, XK_F11}, {"F12", 88, XK_F12},
    {"F13", 183, XK_F13}, {"F14", 184, XK_F14}, {"F15", 185, XK_F15}, {"F16", 186, XK_F16},
    {"F17", 187, XK_F17}, {"F18", 188, XK_F18}, {"F19", 189, XK_F19}, {"F20", 190, XK_F20},
    {"F21", 191, XK_F21}, {"F22", 192, XK_F22}, {"F23", 193, XK_F23}, {"F24", 194, XK_F24},
    {"Escape", 1, XK_Escape}, {"Minus", 12, XK_minus}, {"Equal", 13, XK_equal},
    {"Backspace", 14, XK_BackSpace}, {"Tab", 15, XK_Tab}, {"BracketLeft", 26, XK_bracketleft},
    {"BracketRight", 27, XK_bracketright}, {"Enter", 28, XK_Return}, {"Semicolon", 39, XK_semicolon},
    {"Quote", 40, XK_apostrophe}, {"Backquote", 41, XK_grave}, {"Backslash", 43, XK_backslash},
    {"Comma", 51, XK_comma}, {"Period", 52, XK_period}, {"Slash", 53, XK_slash},
    {"Space", 57, XK_space}, {"IntlBackslash", 86, XK_less},
    {"ScrollLock", 70, XK_Scroll_Lock}, {"PrintScreen", 99, XK_Print}, {"Pause", 119, XK_Pause},
    {"Home", 102, XK_Home}, {"ArrowUp", 103, XK_Up}, {"PageUp", 104, XK_Prior},
    {"ArrowLeft", 105, XK_Left}, {"ArrowRight", 106, XK_Right}, {"End", 107, XK_End},
    {"ArrowDown", 108, XK_Down}, {"PageDown", 109, XK_Next}, {"Insert", 110, XK_Insert},
    {"Delete", 111, XK_Delete}, {"ContextMenu", 127, XK_Menu},
    {"Numpad0", 82, XK_KP_Insert}, {"Numpad1", 79, XK_KP_End}, {"Numpad2", 80, XK_KP_Down},
    {"Numpad3", 81, XK_KP_Next}, {"Numpad4", 75, XK_KP_Left}, {"Numpad5", 76, XK_KP_Begin},
    {"Numpad6", 77, XK_KP_Right}, {"Numpad7", 71, XK_KP_Home}, {"Numpad8", 72, XK_KP_Up},
    {"Numpad9", 73, XK_KP_Prior}, {"NumpadMultiply", 55, XK_KP_Multiply},
    {"NumpadSubtract", 74, XK_KP_Subtract}, {"NumpadAdd", 78, XK_KP_Add},
    {"NumpadDecimal", 83, XK_KP_Delete}, {"NumpadEnter", 96, XK_KP_Enter},
    {"NumpadDivide", 98, XK_KP_Divide}, {"NumpadEqual", 117, XK_KP_Equal},
    {"AudioVolumeMute", 113, XF86XK_AudioMute}, {"AudioVolumeDown", 114, XF86XK_AudioLowerVolume},
    {"AudioVolumeUp", 115, XF86XK_AudioRaiseVolume}, {"MediaTrackNext", 163, XF86XK_AudioNext},
    {"MediaPlayPause", 164, XF86XK_AudioPlay}, {"MediaTrackPrevious", 165, XF86XK_AudioPrev},
    {"MediaStop", 166, XF86XK_AudioStop},
};

// Other spellings of key names, all compared in lower case.
struct Alias {
  // Lower case, because the parser lowers the user's text before comparing.
  std::string_view name;
  // An exact code from KEYS, resolved through find_key.
  std::string_view code;
};
// Each target here is a code present in KEYS.
constexpr Alias ALIASES[] = {
    {"esc", "Escape"},         {"return", "Enter"},        {"del", "Delete"},
    {"up", "ArrowUp"},         {"down", "ArrowDown"},      {"left", "ArrowLeft"},
    {"right", "ArrowRight"},   {"pgup", "PageUp"},         {"pgdown", "PageDown"},
    {"printscr", "PrintScreen"}, {"menu", "ContextMenu"},  {"volumemute", "AudioVolumeMute"},
    {"volumedown", "AudioVolumeDown"}, {"volumeup", "AudioVolumeUp"},
    {"medianexttrack", "MediaTrackNext"}, {"mediaprevioustrack", "MediaTrackPrevious"},
    {"-", "Minus"},  {"=", "Equal"},  {"[", "BracketLeft"}, {"]", "BracketRight"},
    {";", "Semicolon"}, {"'", "Quote"}, {"`", "Backquote"}, {"\\", "Backslash"},
    {",", "Comma"}, {".", "Period"}, {"/", "Slash"},
    {"num0", "Numpad0"}, {"num1", "Numpad1"}, {"num2", "Numpad2"}, {"num3", "Numpad3"},
    {"num4", "Numpad4"}, {"num5", "Numpad5"}, {"num6", "Numpad6"}, {"num7", "Numpad7"},
    {"num8", "Numpad8"}, {"num9", "Numpad9"}, {"numadd", "NumpadAdd"},
    {"numsub", "NumpadSubtract"}, {"nummult", "NumpadMultiply"}, {"numdiv", "NumpadDivide"},
    {"numdec", "NumpadDecimal"},
};

struct ModifierName {
  std::string_view name;
  std::uint8_t bit;
};
// CommandOrControl and its shortened spellings map to CTRL, while "command", "cmd" and "meta" map
// to SUPER.
constexpr ModifierName MODIFIER_NAMES[] = {
    {"commandorcontrol", CTRL}, {"cmdorctrl", CTRL}, {"commandorctrl", CTRL},
    {"cmdorcontrol", CTRL},     {"control", CTRL},   {"ctrl", CTRL},
    {"alt", ALT},               {"option", ALT},     {"shift", SHIFT},
    {"super", SUPER},           {"meta", SUPER},     {"command", SUPER},
    {"cmd", SUPER},
};

// Expects a lower-cased name. It tries the lowered KEYS codes first ("keya", "f5", "numpad0"),
// then aliases, then a single letter or digit, so "a" gives KeyA and "7" gives Digit7. It returns
// nullptr when nothing matches.
const KeyInfo* key_by_lower_name(const std::string& name) {
  for (const KeyInfo& k : KEYS)
    if (rt::ascii_lower(k.code) == name) return &k;
  for (const Alias& a : ALIASES)
    if (a.name == name) return find_key(a.code);
  // A bare letter or digit.
  if (name.size() == 1 && std::isalpha(static_cast<unsigned char>(name[0])))
    return find_key(std::string("Key") + rt::ascii_upper(name[0]));
  if (name.size() == 1 && std::isdigit(static_cast<unsigned char>(name[0])))
    return find_key(std::string("Digit") + name);
  return nullptr;
}

}  // namespace

// Exact, case-sensitive match on the web code; it returns nullptr for an unknown code.
const KeyInfo* find_key(std::string_view code) {
  for (const KeyInfo& k : KEYS)
    if (k.code == code) return &k;
  return nullptr;
}

std::span<const KeyInfo> known_keys() { return KEYS; }

// CTRL is always written as CommandOrControl, so "ctrl+a" prints as "CommandOrControl+KeyA", which
// parses back to the same modifiers and key.
std::string Accelerator::text() const {
  std::string out;
  auto add = [&](std::string_view part) {
    if (!out.empty()) out += '+';
    out += part;
  };
  if (modifiers & CTRL) add("CommandOrControl");
  if (modifiers & ALT) add("Alt");
  if (modifiers & SHIFT) add("Shift");
  if (modifiers & SUPER) add("Super");
  add(key);
  return out;
}

Result<Accelerator> parse_accelerator(std::string_view text) {
  // Text made only of spaces is refused before splitting.
  if (rt::trim_ascii_space(text).empty()) return Error{"the shortcut is empty"};
  // Split on "+"; a "+" directly after another one (or at the start) is the key "+" itself,
  // which has no key of its own on the keyboard and is refused below.
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // The loop runs to text.size() inclusive so the final part is pushed: "Ctrl+" gives ["Ctrl",""],
  // and "Ctrl++" gives ["Ctrl","",""].
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '+') {
      parts.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  Accelerator acc;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    std::string_view part = rt::trim_ascii_space(parts[i]);
    bool last = i + 1 == parts.size();
    // An empty last part means a trailing "+", as in "Ctrl+". An empty middle part, as in
    // "Ctrl++", gets the other message.
    if (part.empty()) {
      if (last) return Error{"no key after the modifiers"};
      return Error{"an empty part between '+' signs"};
    }
    std::string name = rt::ascii_lower(part);
    const ModifierName* mod = nullptr;
    // Modifier names are distinct, so at most one entry matches.
    for (const ModifierName& m : MODIFIER_NAMES)
      if (m.name == name) mod = &m;
    if (!last) {
      if (!mod) {
        // A key that is not last, as in "A+Ctrl", gets its own message rather than "unknown
        // modifier".
        if (key_by_lower_name(name)) return Error{"'" + std::string(part) + "' is a key, not a modifier; only the last part is a key"};
        return Error{"unknown modifier '" + std::string(part) + "'"};
      }
      // Bits are OR'd in, so "Ctrl+Control+A" equals "Ctrl+A".
      acc.modifiers |= mod->bit;
      continue;
    }
    // A modifier in last place, as in "Ctrl+Shift", is refused like a trailing "+".
    if (mod) return Error{"no key after the modifiers"};
    const KeyInfo* key = key_by_lower_name(name);
    if (!key) return Error{"unknown key '" + std::string(part) + "'"};
    // The canonical code is stored, so "esc" becomes "Escape".
    acc.key = std::string(key->code);
  }
  return acc;
}

}  // namespace halvo::platform::shell
