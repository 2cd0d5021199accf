#pragma once
// The catalogue's types: a skin's manifest, the two active choices (desktop window, streaming
// software) and the list the interface shows, with their JSON and the skin name rule.
#include <string>
#include <string_view>
#include <vector>

#include "halvo/rt/json.hpp"
#include "halvo/rt/result.hpp"

namespace halvo::overlay {

struct OverlayManifest {
  std::string name;
  std::string author;
  std::string version;
  std::string description;
  bool operator==(const OverlayManifest&) const = default;
};

inline constexpr std::string_view DEFAULT_OVERLAY_NAME = "default";

struct OverlayPrefs {
  std::string active_desktop{DEFAULT_OVERLAY_NAME};
  std::string active_obs{DEFAULT_OVERLAY_NAME};
  bool operator==(const OverlayPrefs&) const = default;
};

struct OverlayCatalog {
  OverlayPrefs prefs;
  std::vector<OverlayManifest> installed;  // the built-in entry first (after the first refresh)
  bool operator==(const OverlayCatalog&) const = default;
};

// {"name","author","version","description"}.
rt::json::Ordered to_json(const OverlayManifest& m);
// {"activeDesktop","activeObs"}.
rt::json::Ordered to_json(const OverlayPrefs& p);
// {"prefs":{...},"installed":[...]}.
rt::json::Ordered to_json(const OverlayCatalog& c);

// Strict manifest decoding: an object with the four string members (others skipped), or an
// array of exactly four strings; no BOM, no duplicate member, only white space after the
// value. The error is the JSON reader's description ("missing field `author`", ...).
rt::Result<OverlayManifest> decode_overlay_manifest(std::string_view json_text);

// The built-in entry {"default","Halvo","1.0","Clean, minimal, dark"}.
OverlayManifest builtin_overlay_manifest();

// One plain folder name: not empty, not "." or "..", without "/", "\", ":" and without
// control characters (NUL included).
bool is_valid_overlay_name(std::string_view name);

}  // namespace halvo::overlay
