#include "settings/model.hpp"

#include <array>
#include <functional>
#include <optional>
#include <set>
#include <vector>

#include "halvo/rt/utf8.hpp"

namespace halvo::desktop::settings {

namespace json = rt::json;
using json::DecodeError;

std::string_view to_string(CloseBehavior v) { return v == CloseBehavior::quit ? "quit" : "minimizeToTray"; }
std::string_view to_string(AutoUpdateMode v) { return v == AutoUpdateMode::notify ? "notify" : "install"; }

json::Ordered to_json(const AppSettings& s) {
  json::Ordered o = json::Ordered::object();
  o["autostartEnabled"] = s.autostart_enabled;
  o["closeBehavior"] = to_string(s.close_behavior);
  o["startMinimizedToTray"] = s.start_minimized_to_tray;
  o["autoUpdateEnabled"] = s.auto_update_enabled;
  o["autoUpdateMode"] = to_string(s.auto_update_mode);
  o["bleAutoConnect"] = s.ble_auto_connect;
  o["overlayDragShortcut"] = s.overlay_drag_shortcut;
  o["onboardingCompleted"] = s.onboarding_completed;
  o["marketingEmailOptIn"] = s.marketing_email_opt_in;
  return o;
}

json::Ordered to_json(const BleDevicePref& p) {
  json::Ordered o = json::Ordered::object();
  o["address"] = p.address;
  o["name"] = p.name;
  return o;
}

namespace {

constexpr std::array<std::string_view, 9> APP_SETTINGS_KEYS = {
    "autostartEnabled", "closeBehavior",       "startMinimizedToTray", "autoUpdateEnabled",  "autoUpdateMode",
    "bleAutoConnect",   "overlayDragShortcut", "onboardingCompleted",  "marketingEmailOptIn"};
constexpr std::array<std::string_view, 2> BLE_PREF_KEYS = {"address", "name"};

// An enumeration value: its name as a string, or {"name": null}; names in exact case.
template <class E>
E read_enum(const json::Value& v, std::string_view type, const std::array<std::string_view, 2>& names,
            std::string_view key) {
  std::string name;
  if (v.is_string()) {
    name = v.get<std::string>();
  } else if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) {
    name = v.begin().key();
  } else if (v.is_object() && v.size() == 1) {
    throw DecodeError("invalid type: " + json::type_name(v.begin().value()) + ", expected unit variant at key `" +
                      std::string(key) + "`");
  } else {
    throw DecodeError("invalid type: " + json::type_name(v) + ", expected enum " + std::string(type) + " at key `" +
                      std::string(key) + "`");
  }
  for (std::size_t i = 0; i < names.size(); ++i)
    if (name == names[i]) return static_cast<E>(i);
  throw DecodeError("unknown variant `" + name + "`, expected `" + std::string(names[0]) + "` or `" +
                    std::string(names[1]) + "` at key `" + std::string(key) + "`");
}

// One field by its index in APP_SETTINGS_KEYS.
void read_field(AppSettings& s, std::size_t index, const json::Value& v) {
  const std::string_view key = APP_SETTINGS_KEYS[index];
  switch (index) {
    case 0: s.autostart_enabled = json::as<bool>(v, key); break;
    case 1: s.close_behavior = read_enum<CloseBehavior>(v, "CloseBehavior", {"quit", "minimizeToTray"}, key); break;
    case 2: s.start_minimized_to_tray = json::as<bool>(v, key); break;
    case 3: s.auto_update_enabled = json::as<bool>(v, key); break;
    case 4: s.auto_update_mode = read_enum<AutoUpdateMode>(v, "AutoUpdateMode", {"notify", "install"}, key); break;
    case 5: s.ble_auto_connect = json::as<bool>(v, key); break;
    case 6: s.overlay_drag_shortcut = json::as<std::string>(v, key); break;
    case 7: s.onboarding_completed = json::as<bool>(v, key); break;
    case 8: s.marketing_email_opt_in = json::as<bool>(v, key); break;
    default: break;
  }
}

AppSettings decode_settings_or_throw(const json::Value& v) {
  AppSettings s;
  if (v.is_array()) {
    if (v.size() > APP_SETTINGS_KEYS.size())
      throw DecodeError("invalid length " + std::to_string(v.size()) + ", expected struct AppSettings with 9 elements");
    for (std::size_t i = 0; i < v.size(); ++i) read_field(s, i, v[i]);
    return s;
  }
  if (!v.is_object()) throw DecodeError("invalid type: " + json::type_name(v) + ", expected struct AppSettings");
  for (std::size_t i = 0; i < APP_SETTINGS_KEYS.size(); ++i)
    if (auto it = v.find(std::string(APP_SETTINGS_KEYS[i])); it != v.end()) read_field(s, i, *it);
  return s;
}

BleDevicePref decode_pref_or_throw(const json::Value& v) {
  if (v.is_array()) {
    if (v.size() != 2)
      throw DecodeError("invalid length " + std::to_string(v.size()) + ", expected struct BleDevicePref with 2 elements");
    return BleDevicePref{json::as<std::string>(v[0], "address"), json::as<std::string>(v[1], "name")};
  }
  if (!v.is_object()) throw DecodeError("invalid type: " + json::type_name(v) + ", expected struct BleDevicePref");
  const json::ObjectReader<json::Value> r(v, "struct BleDevicePref");
  return BleDevicePref{r.required<std::string>("address"), r.required<std::string>("name")};
}

template <std::size_t N>
bool is_field(std::string_view key, const std::array<std::string_view, N>& fields) {
  for (auto f : fields)
    if (f == key) return true;
  return false;
}

// Strict text reading. A field of the record given twice is refused, and so is a repeated key
// anywhere inside a field's value (an enumeration object must hold exactly one member); keys
// outside the record are skipped with their values, repeated or not.
template <std::size_t N>
json::Value parse_record_text(std::string_view text, const std::array<std::string_view, N>& fields) {
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF && static_cast<unsigned char>(text[1]) == 0xBB &&
      static_cast<unsigned char>(text[2]) == 0xBF)
    throw DecodeError("expected value at line 1 column 1 (byte-order mark)");
  if (!rt::is_valid_utf8(text)) throw DecodeError("invalid UTF-8");
  struct Level {
    std::set<std::string> keys;
    bool inside_field;  // this object is (part of) the value of a record field
  };
  std::vector<Level> levels;
  bool top_is_array = false;
  bool in_field = false;  // the current top-level member is a record field
  std::string dup;
  json::Value::parser_callback_t cb = [&](int depth, json::Value::parse_event_t ev, json::Value& parsed) {
    using E = json::Value::parse_event_t;
    if (depth == 0 && ev == E::array_start) top_is_array = true;
    if (ev == E::object_start) {
      levels.push_back(Level{{}, depth > 0 && (top_is_array || in_field)});
    } else if (ev == E::object_end) {
      if (!levels.empty()) levels.pop_back();
    } else if (ev == E::key && !levels.empty()) {
      const auto& k = parsed.get_ref<const std::string&>();
      Level& l = levels.back();
      if (depth == 1 && levels.size() == 1) in_field = is_field(k, fields);
      const bool counts = levels.size() == 1 ? is_field(k, fields) : l.inside_field;
      if (!l.keys.insert(k).second && counts && dup.empty()) dup = k;
    }
    return true;
  };
  json::Value out;
  try {
    out = json::Value::parse(text.begin(), text.end(), cb, true, false);
  } catch (const nlohmann::json::exception& e) {
    std::string msg = e.what();
    if (auto p = msg.find("] "); msg.rfind("[json.exception", 0) == 0 && p != std::string::npos) msg = msg.substr(p + 2);
    throw DecodeError(msg);
  }
  if (!dup.empty()) throw DecodeError("duplicate field `" + dup + "`");
  return out;
}

template <class T, class F>
rt::Result<T> attempt(F f) {
  try {
    return f();
  } catch (const DecodeError& e) {
    return rt::fail(e.what());
  } catch (const nlohmann::json::exception& e) {
    return rt::fail(e.what());
  }
}

}  // namespace

rt::Result<AppSettings> decode_app_settings(const json::Value& v) {
  return attempt<AppSettings>([&] { return decode_settings_or_throw(v); });
}

rt::Result<BleDevicePref> decode_ble_device_pref(const json::Value& v) {
  return attempt<BleDevicePref>([&] { return decode_pref_or_throw(v); });
}

rt::Result<AppSettings> parse_app_settings(std::string_view text) {
  return attempt<AppSettings>([&] { return decode_settings_or_throw(parse_record_text(text, APP_SETTINGS_KEYS)); });
}

rt::Result<BleDevicePref> parse_ble_device_pref(std::string_view text) {
  return attempt<BleDevicePref>([&] { return decode_pref_or_throw(parse_record_text(text, BLE_PREF_KEYS)); });
}

}  // namespace halvo::desktop::settings
