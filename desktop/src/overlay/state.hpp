#pragma once
// The stored geometry of the desktop overlay window, "overlay_state.json" in the
// application-data folder. Every read and every read-change-write of the file holds one
// process-wide lock, so the commands, the toggle and the end of a drag never undo each other's
// writes; the file itself is replaced atomically.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "halvo/rt/files.hpp"
#include "halvo/rt/json.hpp"

namespace halvo::desktop::overlay {

struct OverlayState {
  double x = 100;       // outer frame, physical pixels
  double y = 100;
  double width = 150;   // inner (page) size, logical units
  double height = 150;
  bool operator==(const OverlayState&) const = default;
};

// The answer of the size commands.
struct OverlaySize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const OverlaySize&) const = default;
};

// The overlay window's place and size, in the application-data folder.
inline constexpr rt::AppDataEntry OVERLAY_STATE_FILE{"overlay_state.json", rt::AppDataEntry::Kind::file};

// {"x":100.0,"y":100.0,"width":150.0,"height":150.0}: compact, no line end.
std::string encode_overlay_state(const OverlayState& s);
// An object with the four numbers under their keys in any order (other keys skipped), or an
// array of exactly four numbers x, y, width, height. None when the text is anything else.
std::optional<OverlayState> decode_overlay_state(std::string_view text);

// None when the application-data folder is unknown. Creates nothing.
std::optional<std::filesystem::path> overlay_state_path();
// The stored state, or the default when there is no path or no valid file. Never fails.
OverlayState load_overlay_state();
// Writes the state atomically, creating the folder first. Failures are ignored.
void save_overlay_state(const OverlayState& s);
// Loads, lets `change` edit the state and saves it, all under the file's lock; answers what was
// saved. `change` must not call window operations (they may wait for the main thread).
OverlayState update_overlay_state(const std::function<void(OverlayState&)>& change);

// Width and height as unsigned 32-bit: fraction dropped, NaN and negatives 0, saturated above.
OverlaySize overlay_size_of(const OverlayState& s);
rt::json::Ordered to_json(const OverlaySize& s);

}  // namespace halvo::desktop::overlay
