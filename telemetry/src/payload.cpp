/*
 * Checks and shapes tracked events. check_properties refuses forbidden or too many property keys.
 * build_payload stamps each event with the identifier, the app version and the time. to_json and
 * batch_body turn a queue batch into the JSON array the endpoint receives.
 */
#include "halvo/telemetry/payload.hpp"

#include "halvo/rt/log.hpp"
#include "halvo/rt/utf8.hpp"

namespace halvo::telemetry {
namespace {

constexpr std::string_view PAYLOAD_LOG_TARGET = "halvo_telemetry::payload";

// Matching ignores ASCII case only, so upper-case variants of a listed key are refused too.
bool is_forbidden_key(std::string_view key) {
  for (auto refused : FORBIDDEN_PROPERTY_KEYS)
    if (rt::iequals_ascii(key, refused)) return true;
  return false;
}

}  // namespace

std::optional<std::string> check_properties(const rt::json::Value& properties) {
  if (!properties.is_object()) return std::nullopt;
  // Only the top-level key count is limited; nested objects may hold any number of keys.
  if (properties.size() > MAX_PROPERTY_KEYS) return std::string(TOO_MANY_KEYS);
  // Depth first in key order, with an explicit stack so deep nesting cannot overflow ours.
  std::vector<const rt::json::Value*> pending{&properties};
  while (!pending.empty()) {
    const rt::json::Value* v = pending.back();
    pending.pop_back();
    if (v->is_object()) {
      std::vector<const rt::json::Value*> children;
      // All of an object's own keys are checked before any of its children is entered. Children
      // are pushed in reverse so they pop in key order. Arrays contribute no keys, only the
      // objects and arrays nested in them.
      for (auto it = v->begin(); it != v->end(); ++it) {
        if (is_forbidden_key(it.key())) return it.key();
        if (it->is_structured()) children.push_back(&*it);
      }
      pending.insert(pending.end(), children.rbegin(), children.rend());
    } else if (v->is_array()) {
      for (auto it = v->rbegin(); it != v->rend(); ++it)
        if (it->is_structured()) pending.push_back(&*it);
    }
  }
  return std::nullopt;
}

TrackPayload build_payload(std::string_view event, const Uuid& anon_id, rt::json::Value properties,
                           std::string_view app_version, rt::SystemTime at) {
  if (properties.is_object()) {
    // A caller's "version" never survives, because it is overwritten with app_version. A
    // non-object such as null or an array is first replaced by {}, so the sent properties are
    // always an object.
    if (properties.contains("version"))
      rt::log_debug(PAYLOAD_LOG_TARGET, "telemetry: overriding caller-supplied 'version' on event '{}'", event);
  } else {
    properties = rt::json::Value::object();
  }
  properties["version"] = std::string(app_version);
  return TrackPayload{std::string(event), anon_id.to_string(), std::move(properties), rt::rfc3339_millis(at)};
}

rt::json::Ordered to_json(const TrackPayload& p) {
  // Ordered keeps insertion order, so each event serialises as event, anonymousId, properties,
  // timestamp.
  rt::json::Ordered o = rt::json::Ordered::object();
  o["event"] = p.event;
  o["anonymousId"] = p.anonymous_id;
  o["properties"] = rt::json::Ordered(p.properties);
  o["timestamp"] = p.timestamp;
  return o;
}

// The endpoint receives one JSON array per batch, holding one object per queued event.
std::string batch_body(const std::vector<TrackPayload>& batch) {
  rt::json::Ordered arr = rt::json::Ordered::array();
  for (const auto& p : batch) arr.push_back(to_json(p));
  return rt::json::dump(arr);
}

}  // namespace halvo::telemetry

