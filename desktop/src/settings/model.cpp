/*
 * Reads and writes the settings record and the remembered sensor as JSON, each from one table of
 * keys and member pointers. Writing walks the table into an ordered object with enumerations as
 * names; decoding fills a default-built record from an object by key or an array by position. File
 * text first passes a strict parser that refuses a byte-order mark, invalid UTF-8 and repeated
 * record fields, and each public reader returns a failed result instead of throwing.
 */
#include "settings/model.hpp"

#include <array>
#include <functional>
#include <optional>
#include <set>
#include <tuple>
#include <type_traits>
#include <vector>

#include "halvo/rt/utf8.hpp"

namespace halvo::desktop::settings {

namespace json = rt::json;
using json::DecodeError;

namespace {

// An enumeration's value names in value order, and its name in reading errors.
template <class E>
struct EnumNames;
// A name's position is its enumeration value: quit is 0 and minimize_to_tray is 1, so the casts in
// name_of and read_enum need no search.
template <>
struct EnumNames<CloseBehavior> {
  static constexpr std::string_view type = "CloseBehavior";
  static constexpr std::array<std::string_view, 2> names = {"quit", "minimizeToTray"};
};
template <>
struct EnumNames<AutoUpdateMode> {
  static constexpr std::string_view type = "AutoUpdateMode";
  static constexpr std::array<std::string_view, 2> names = {"notify", "install"};
};

// Indexes the table by the underlying value; a value past the table, say 5 cast to the
// enumeration, gives the last name instead of reading past the array.
template <class E>
std::string_view name_of(E v) {
  constexpr auto& names = EnumNames<E>::names;
  const auto i = static_cast<std::size_t>(v);
  return i < names.size() ? names[i] : names.back();
}

// One member of a record and its JSON key.
template <class Record, class T>
struct Field {
  using type = T;
  std::string_view key;
  T Record::*member;
};

// Each key once, in the order of the file, of the array form and of the interface's JSON. The
// defaults are the struct's own initialisers.
constexpr auto APP_SETTINGS_FIELDS = std::make_tuple(
    Field<AppSettings, bool>{"autostartEnabled", &AppSettings::autostart_enabled},
    Field<AppSettings, CloseBehavior>{"closeBehavior", &AppSettings::close_behavior},
    Field<AppSettings, bool>{"startMinimizedToTray", &AppSettings::start_minimized_to_tray},
    Field<AppSettings, bool>{"autoUpdateEnabled", &AppSettings::auto_update_enabled},
    Field<AppSettings, AutoUpdateMode>{"autoUpdateMode", &AppSettings::auto_update_mode},
    Field<AppSettings, bool>{"bleAutoConnect", &AppSettings::ble_auto_connect},
    Field<AppSettings, std::string>{"overlayDragShortcut", &AppSettings::overlay_drag_shortcut},
    Field<AppSettings, bool>{"onboardingCompleted", &AppSettings::onboarding_completed},
    Field<AppSettings, bool>{"marketingEmailOptIn", &AppSettings::marketing_email_opt_in});

constexpr auto BLE_PREF_FIELDS = std::make_tuple(Field<BleDevicePref, std::string>{"address", &BleDevicePref::address},
                                                 Field<BleDevicePref, std::string>{"name", &BleDevicePref::name});

// The fold calls f on each field in tuple order, which fixes both the written key order and the
// array positions.
template <class Fields, class F>
constexpr void for_each_field(const Fields& fields, F&& f) {
  std::apply([&](const auto&... field) { (f(field), ...); }, fields);
}

template <class Fields>
constexpr auto keys_of(const Fields& fields) {
  return std::apply([](const auto&... f) { return std::array<std::string_view, sizeof...(f)>{f.key...}; }, fields);
}

constexpr auto APP_SETTINGS_KEYS = keys_of(APP_SETTINGS_FIELDS);
constexpr auto BLE_PREF_KEYS = keys_of(BLE_PREF_FIELDS);

// Keys are added in table order; enumeration members are written as their names, for example
// minimize_to_tray as "minimizeToTray", and every other member as its own JSON value.
template <class Record, class Fields>
json::Ordered write_fields(const Record& r, const Fields& fields) {
  json::Ordered o = json::Ordered::object();
  for_each_field(fields, [&](const auto& f) {
    using T = typename std::decay_t<decltype(f)>::type;
    if constexpr (std::is_enum_v<T>) o[std::string(f.key)] = name_of(r.*f.member);
    else o[std::string(f.key)] = r.*f.member;
  });
  return o;
}

// An enumeration value: its name as a string, or {"name": null}; names in exact case.
template <class E>
E read_enum(const json::Value& v, std::string_view key) {
  // Accepts "quit" or {"quit": null}; the name must then match the table exactly, so "Quit" fails
  // as an unknown variant.
  constexpr auto& names = EnumNames<E>::names;
  std::string name;
  if (v.is_string()) {
    name = v.get<std::string>();
  } else if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) {
    name = v.begin().key();
  } else if (v.is_object() && v.size() == 1) {
    throw DecodeError("invalid type: " + json::type_name(v.begin().value()) + ", expected unit variant at key `" +
                      std::string(key) + "`");
  } else {
    throw DecodeError("invalid type: " + json::type_name(v) + ", expected enum " + std::string(EnumNames<E>::type) +
                      " at key `" + std::string(key) + "`");
  }
  for (std::size_t i = 0; i < names.size(); ++i)
    if (name == names[i]) return static_cast<E>(i);
  throw DecodeError("unknown variant `" + name + "`, expected `" + std::string(names[0]) + "` or `" +
                    std::string(names[1]) + "` at key `" + std::string(key) + "`");
}

template <class Record, class F>
void read_field(Record& r, const F& f, const json::Value& v) {
  using T = typename F::type;
  // Enumerations go through read_enum; every other type goes through json::as, which is given the
  // key for its message.
  if constexpr (std::is_enum_v<T>) r.*f.member = read_enum<T>(v, f.key);
  else r.*f.member = json::as<T>(v, f.key);
}

AppSettings decode_settings_or_throw(const json::Value& v) {
  // Starts from the defaults, so a key or position that is not given keeps its default value.
  AppSettings s;
  if (v.is_array()) {
    // Shorter arrays are allowed: three elements set autostartEnabled, closeBehavior and
    // startMinimizedToTray and leave the other six at their defaults; ten or more are refused.
    if (v.size() > APP_SETTINGS_KEYS.size())
      throw DecodeError("invalid length " + std::to_string(v.size()) + ", expected struct AppSettings with " +
                        std::to_string(APP_SETTINGS_KEYS.size()) + " elements");
    std::size_t i = 0;
    for_each_field(APP_SETTINGS_FIELDS, [&](const auto& f) {
      if (i < v.size()) read_field(s, f, v[i]);
      ++i;
    });
    return s;
  }
  if (!v.is_object()) throw DecodeError("invalid type: " + json::type_name(v) + ", expected struct AppSettings");
  for_each_field(APP_SETTINGS_FIELDS, [&](const auto& f) {
    // Only table keys are looked up, so any other key in the object is ignored.
    if (auto it = v.find(std::string(f.key)); it != v.end()) read_field(s, f, *it);
  });
  return s;
}

BleDevicePref decode_pref_or_throw(const json::Value& v) {
  BleDevicePref p;
  if (v.is_array()) {
    // Unlike the settings, a sensor takes no defaults: an array needs exactly two elements, and
    // the object path below needs both keys.
    if (v.size() != BLE_PREF_KEYS.size())
      throw DecodeError("invalid length " + std::to_string(v.size()) + ", expected struct BleDevicePref with " +
                        std::to_string(BLE_PREF_KEYS.size()) + " elements");
    std::size_t i = 0;
    for_each_field(BLE_PREF_FIELDS, [&](const auto& f) { read_field(p, f, v[i++]); });
    return p;
  }
  if (!v.is_object()) throw DecodeError("invalid type: " + json::type_name(v) + ", expected struct BleDevicePref");
  const json::ObjectReader<json::Value> r(v, "struct BleDevicePref");
  for_each_field(BLE_PREF_FIELDS, [&](const auto& f) { p.*f.member = r.required<std::string>(f.key); });
  return p;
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
  // A leading UTF-8 byte-order mark is refused with a message of its own rather than passed to the
  // parser.
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF && static_cast<unsigned char>(text[1]) == 0xBB &&
      static_cast<unsigned char>(text[2]) == 0xBF)
    throw DecodeError("expected value at line 1 column 1 (byte-order mark)");
  if (!rt::is_valid_utf8(text)) throw DecodeError("invalid UTF-8");
  // One entry per open object: the keys seen in it and whether a repeat there counts.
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
      // A nested object counts when the top is an array or it sits inside the value of a record
      // field; in the top object, each key decides for itself instead.
      levels.push_back(Level{{}, depth > 0 && (top_is_array || in_field)});
    } else if (ev == E::object_end) {
      if (!levels.empty()) levels.pop_back();
    } else if (ev == E::key && !levels.empty()) {
      const auto& k = parsed.get_ref<const std::string&>();
      Level& l = levels.back();
      // Each key of the top object tells whether what follows, and every object inside it, belongs
      // to a record field.
      if (depth == 1 && levels.size() == 1) in_field = is_field(k, fields);
      // For example {"x": 1, "x": 2} passes, while {"closeBehavior": {"quit": null, "quit": null}}
      // fails with duplicate field `quit`; only the first repeat is kept for the message.
      const bool counts = levels.size() == 1 ? is_field(k, fields) : l.inside_field;
      if (!l.keys.insert(k).second && counts && dup.empty()) dup = k;
    }
    return true;
  };
  json::Value out;
  try {
    // Exceptions are on and comments are refused; any text after the value also raises an error.
    out = json::Value::parse(text.begin(), text.end(), cb, true, false);
  } catch (const nlohmann::json::exception& e) {
    std::string msg = e.what();
    if (auto p = msg.find("] "); msg.rfind("[json.exception", 0) == 0 && p != std::string::npos) msg = msg.substr(p + 2);
    throw DecodeError(msg);
  }
  // Checked only after a full parse, so a syntax error is reported ahead of a duplicate.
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

std::string_view to_string(CloseBehavior v) { return name_of(v); }
std::string_view to_string(AutoUpdateMode v) { return name_of(v); }

json::Ordered to_json(const AppSettings& s) { return write_fields(s, APP_SETTINGS_FIELDS); }
json::Ordered to_json(const BleDevicePref& p) { return write_fields(p, BLE_PREF_FIELDS); }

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
