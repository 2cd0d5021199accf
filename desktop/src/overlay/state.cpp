/*
 * Keeps the overlay window's geometry in one JSON file, with every access serialised by a single
 * function-local mutex. The unlocked helpers do the file work and expect the caller to hold that
 * mutex. Load, save and update each take it once, and update keeps its load, change and save under
 * one hold so two edits cannot lose each other. A missing path, an unreadable file or undecodable
 * text all read as the default state.
 */
#include "overlay/state.hpp"

#include <mutex>
#include <system_error>

#include "halvo/rt/files.hpp"
#include "halvo/rt/saturate.hpp"

namespace halvo::desktop::overlay {

namespace {

// A function-local static, so the mutex exists on first use whatever the order of static
// initialisation.
std::mutex& state_lock() {
  static std::mutex m;
  return m;
}

OverlayState load_unlocked() {
  auto path = overlay_state_path();
  if (!path) return {};
  auto text = rt::read_file(*path);
  if (!text) return {};
  // A corrupt or foreign file counts as absent, and the defaults 100, 100, 150, 150 come back.
  return decode_overlay_state(*text).value_or(OverlayState{});
}

void save_unlocked(const OverlayState& s) {
  auto path = overlay_state_path();
  if (!path) return;
  std::error_code ec;
  // A folder that cannot be made is not reported; the write below then fails, and that failure is
  // ignored as well.
  std::filesystem::create_directories(path->parent_path(), ec);
  (void)rt::write_file_atomic(*path, encode_overlay_state(s));
}

}  // namespace

std::string encode_overlay_state(const OverlayState& s) {
  using rt::json::format_double;
  return "{\"x\":" + format_double(s.x) + ",\"y\":" + format_double(s.y) + ",\"width\":" + format_double(s.width) +
         ",\"height\":" + format_double(s.height) + "}";
}

std::optional<OverlayState> decode_overlay_state(std::string_view text) {
  rt::json::Value v;
  try {
    // Strict: a repeated key, a BOM, trailing text or a number beyond a double is refused.
    v = rt::json::parse_strict(text);
  } catch (const rt::json::DecodeError&) {
    return std::nullopt;
  }
  if (v.is_array()) {
    if (v.size() != 4) return std::nullopt;
    for (const auto& e : v)
      if (!e.is_number()) return std::nullopt;
    return OverlayState{v[0].get<double>(), v[1].get<double>(), v[2].get<double>(), v[3].get<double>()};
  }
  if (!v.is_object()) return std::nullopt;
  OverlayState s;
  // Each key writes through a pointer into s, and the first missing or non-numeric key fails the
  // whole decode, so a half-filled state is never answered.
  for (auto [key, field] : {std::pair{"x", &s.x}, {"y", &s.y}, {"width", &s.width}, {"height", &s.height}}) {
    auto it = v.find(key);
    if (it == v.end() || !it->is_number()) return std::nullopt;
    *field = it->get<double>();
  }
  return s;
}

std::optional<std::filesystem::path> overlay_state_path() { return rt::app_data_path(OVERLAY_STATE_FILE); }

OverlayState load_overlay_state() {
  std::lock_guard l(state_lock());
  return load_unlocked();
}

void save_overlay_state(const OverlayState& s) {
  std::lock_guard l(state_lock());
  save_unlocked(s);
}

OverlayState update_overlay_state(const std::function<void(OverlayState&)>& change) {
  std::lock_guard l(state_lock());
  OverlayState s = load_unlocked();
  change(s);
  save_unlocked(s);
  return s;
}

OverlaySize overlay_size_of(const OverlayState& s) {
  return {rt::saturating_cast<std::uint32_t>(s.width), rt::saturating_cast<std::uint32_t>(s.height)};
}

rt::json::Ordered to_json(const OverlaySize& s) {
  rt::json::Ordered j = rt::json::Ordered::object();
  j["width"] = s.width;
  j["height"] = s.height;
  return j;
}

}  // namespace halvo::desktop::overlay
