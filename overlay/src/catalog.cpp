/*
 * Turns skin manifests, the saved choices and the catalogue into JSON objects, and reads a
 * manifest back from JSON text. The catalogue's object nests the choices' object and a list built
 * from each manifest's object. It also gives the built-in skin's manifest and the rule for skin
 * folder names.
 */
#include "halvo/overlay/catalog.hpp"

#include "halvo/rt/names.hpp"

namespace halvo::overlay {

namespace json = rt::json;

rt::json::Ordered to_json(const OverlayManifest& m) {
  json::Ordered o = json::Ordered::object();
  o["name"] = m.name;
  o["author"] = m.author;
  o["version"] = m.version;
  o["description"] = m.description;
  return o;
}

rt::json::Ordered to_json(const OverlayPrefs& p) {
  json::Ordered o = json::Ordered::object();
  o["activeDesktop"] = p.active_desktop;
  o["activeObs"] = p.active_obs;
  return o;
}

rt::json::Ordered to_json(const OverlayCatalog& c) {
  json::Ordered list = json::Ordered::array();
  for (const auto& m : c.installed) list.push_back(to_json(m));
  json::Ordered o = json::Ordered::object();
  o["prefs"] = to_json(c.prefs);
  o["installed"] = std::move(list);
  return o;
}

rt::Result<OverlayManifest> decode_overlay_manifest(std::string_view json_text) {
  try {
    const json::Value v = json::parse_strict(json_text);
    // The four-element array form is read by position: name, author, version, description. Any
    // other length is refused with its count, so three elements give "invalid length 3, expected
    // struct OverlayManifest with 4 elements".
    if (v.is_array()) {
      if (v.size() != 4)
        return rt::Result<OverlayManifest>::failure("invalid length " + std::to_string(v.size()) +
                                                ", expected struct OverlayManifest with 4 elements");
      return OverlayManifest{json::as<std::string>(v[0]), json::as<std::string>(v[1]),
                             json::as<std::string>(v[2]), json::as<std::string>(v[3])};
    }
    const json::ObjectReader<json::Value> r(v, "struct OverlayManifest");
    return OverlayManifest{r.required<std::string>("name"), r.required<std::string>("author"),
                           r.required<std::string>("version"), r.required<std::string>("description")};
  } catch (const json::DecodeError& e) {
    // A DecodeError from parsing or from reading any field becomes the failure's text.
    return rt::Result<OverlayManifest>::failure(e.what());
  }
}

OverlayManifest builtin_overlay_manifest() {
  return OverlayManifest{std::string(DEFAULT_OVERLAY_NAME), "Halvo", "1.0", "Clean, minimal, dark"};
}

// Needs a plain name with no colon.
bool is_valid_overlay_name(std::string_view name) {
  // The colon as well: import staging folders carry one, so they are never taken for skins.
  return rt::is_plain_name(name) && name.find(':') == std::string_view::npos;
}

}  // namespace halvo::overlay
