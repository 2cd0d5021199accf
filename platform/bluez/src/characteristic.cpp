/*
 * Mirrors the GATT service and characteristic objects of the bus tree in two maps keyed by object
 * path, each entry linked upward by path: characteristic to service, service to device. Tree
 * updates fill or erase entries. `of` joins the two maps to list one device's characteristics, and
 * `value_changed` uses the same join to route a value's bytes to that device's streams in Devices.
 * Subscribing is a StartNotify call on the bus whose error text becomes the failure.
 */
#include "characteristic.hpp"

#include "halvo/rt/utf8.hpp"

namespace halvo::platform::bluez::detail {

void Characteristics::clear() {
  services_.clear();
  gatts_.clear();
}

void Characteristics::apply_service(const std::string& path, GVariant* props) {
  // A missing UUID becomes an empty string; without a Device property the device path comes from
  // parent_with on this path with the "/service" marker.
  services_[path] = Service{rt::ascii_lower(string_prop(props, "UUID", G_VARIANT_TYPE_STRING).value_or("")),
                            string_prop(props, "Device", G_VARIANT_TYPE_OBJECT_PATH).value_or(parent_with(path, "/service"))};
}

void Characteristics::apply_characteristic(const std::string& path, GVariant* props) {
  gatts_[path] = Gatt{rt::ascii_lower(string_prop(props, "UUID", G_VARIANT_TYPE_STRING).value_or("")),
                      string_prop(props, "Service", G_VARIANT_TYPE_OBJECT_PATH).value_or(parent_with(path, "/char"))};
}

void Characteristics::remove(const std::string& path) {
  services_.erase(path);
  gatts_.erase(path);
}

std::vector<ble::Characteristic> Characteristics::of(const std::string& device) const {
  // Object paths carry the attribute handles, so path order is the device's own order.
  std::vector<ble::Characteristic> out;
  // gatts_ is a std::map, so the loop runs in path order; a characteristic whose service has no
  // entry is left out.
  for (const auto& [p, g] : gatts_) {
    auto s = services_.find(g.service);
    if (s != services_.end() && s->second.device == device) out.push_back({g.uuid, s->second.uuid, p});
  }
  return out;
}

void Characteristics::subscribe(const std::string& characteristic, Done<rt::Status> done) {
  bus_.call(characteristic, CHARACTERISTIC, "StartNotify", {}, nullptr, -1, [done](GVariant*, GError* e) {
    // Already notifying for this client: the subscription stands.
    if (e && !error_is(e, "org.bluez.Error.InProgress")) return done(rt::fail(error_text(e)));
    done({});
  });
}

void Characteristics::value_changed(const std::string& characteristic, GVariant* value) {
  std::string uuid;
  // Starting from the path keeps delivery going for a characteristic not yet in gatts_; its UUID
  // then stays empty.
  std::string device = parent_with(characteristic, "/service");
  if (auto g = gatts_.find(characteristic); g != gatts_.end()) {
    uuid = g->second.uuid;
    if (auto s = services_.find(g->second.service); s != services_.end()) device = s->second.device;
  }
  gsize n = 0;
  // Element size 1 reads the value as a byte array, with n set to its length.
  const auto* bytes = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(value, &n, 1));
  devices_.deliver(device, ble::Notification{uuid, std::vector<std::uint8_t>(bytes, bytes + n)});
}

}  // namespace halvo::platform::bluez::detail
