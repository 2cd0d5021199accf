/*
 * Mirrors BlueZ's object tree into the adapter, device and GATT parts and routes each request to
 * the part that owns it. Requests that need current data (adapter list, known devices,
 * characteristics) first reload the whole tree with GetManagedObjects. Between reloads, the
 * InterfacesAdded, InterfacesRemoved and PropertiesChanged signals delivered by the bus keep the
 * parts current. When BlueZ's name vanishes or the connection closes, the parts are emptied and
 * every discovery count dropped.
 */
#include "backend.hpp"

#include <cstring>
#include <set>

namespace halvo::platform::bluez::detail {

// Members are built in declaration order, bus first, so each part can be handed references to
// those made before it. The callbacks capture `this` and fire only after the bus has opened and
// subscribed.
Backend::Backend(Loop& loop, BluezOptions options)
    : bus_([this](const gchar* path, const gchar* iface, const gchar* member,
                  GVariant* params) { on_signal(path, iface, member, params); },
           [this] { bluez_vanished(); }),
      adapters_(bus_, [this](const std::string& adapter) { devices_.mark_known(adapter); }),
      devices_(bus_, loop, adapters_, options),
      gatt_(bus_, devices_) {}

void Backend::refresh(std::function<void(std::optional<std::string>)> then) {
  bus_.call("/", OBJECT_MANAGER, "GetManagedObjects", {}, "(a{oa{sa{sv}}})", -1,
            [this, then](GVariant* reply, GError* e) {
              // On failure the parts keep what the last successful load gave them.
              if (e) return then(error_text(e));
              auto objects = glib::take(g_variant_get_child_value(reply, 0));
              load_tree(objects.get());
              then(std::nullopt);
            });
}

void Backend::load_tree(GVariant* objects) {
  // Adapters and GATT objects are rebuilt from scratch, while devices are applied in place and
  // then pruned with keep_only to the device paths present in this reply.
  adapters_.clear();
  gatt_.clear();
  std::set<std::string> devices_seen;
  GVariantIter it;
  g_variant_iter_init(&it, objects);
  const gchar* path = nullptr;
  glib::Variant ifaces;
  while (g_variant_iter_next(&it, "{&o@a{sa{sv}}}", &path, ifaces.out()))
    if (apply_interfaces(path, ifaces.get())) devices_seen.insert(path);
  adapters_.sort();
  devices_.keep_only(devices_seen);
  // Adapters still counted as discovering get mark_known again, the same call made when their
  // discovery started.
  for (const auto& a : adapters_.discovering()) devices_.mark_known(a);
}

// One path may carry several interfaces, and unknown ones are skipped. apply gets true here, where
// props holds the object's complete property set, and false from PropertiesChanged, where it holds
// only changed keys.
bool Backend::apply_interfaces(const std::string& path, GVariant* ifaces) {
  bool device = false;
  GVariantIter it;
  g_variant_iter_init(&it, ifaces);
  const gchar* name = nullptr;
  glib::Variant props;
  while (g_variant_iter_next(&it, "{&s@a{sv}}", &name, props.out())) {
    if (std::strcmp(name, ADAPTER) == 0) {
      adapters_.add(path);
    } else if (std::strcmp(name, DEVICE) == 0) {
      devices_.apply(path, props.get(), {}, true);
      device = true;
    } else if (std::strcmp(name, SERVICE) == 0) {
      gatt_.apply_service(path, props.get());
    } else if (std::strcmp(name, CHARACTERISTIC) == 0) {
      gatt_.apply_characteristic(path, props.get());
    }
  }
  return device;
}

void Backend::adapters(Done<rt::Result<std::vector<std::string>>> done) {
  // A failed open is reported as this call's error before any reload is tried.
  if (auto open = bus_.open(); !open) return done(rt::fail(open.error()));
  refresh([this, done](std::optional<std::string> e) {
    if (e) return done(rt::fail(*e));
    done(adapters_.paths());
  });
}

void Backend::known_devices(const std::string& adapter, Done<rt::Result<std::vector<DeviceRef>>> done) {
  refresh([this, adapter, done](std::optional<std::string> e) {
    if (e) return done(rt::fail(*e));
    done(devices_.known(adapter));
  });
}

void Backend::characteristics(const std::string& device, Done<rt::Result<std::vector<ble::Characteristic>>> done) {
  refresh([this, device, done](std::optional<std::string> e) {
    if (e) return done(rt::fail(*e));
    // Characteristics are returned only when devices_.ready accepts the device; otherwise its
    // error is passed on unchanged.
    if (auto ready = devices_.ready(device); !ready) return done(rt::fail(ready.error()));
    done(gatt_.of(device));
  });
}

void Backend::shut_down(std::function<void()> finished) {
  devices_.shut_down();
  bus_.shut_down(std::move(finished));
}

void Backend::on_signal(const gchar* path, const gchar* iface, const gchar* member, GVariant* params) {
  // For InterfacesAdded and InterfacesRemoved the affected object comes from the parameters, since
  // the signal itself is emitted from the ObjectManager root; for PropertiesChanged the signal's
  // own path is the object.
  if (std::strcmp(iface, OBJECT_MANAGER) == 0 && std::strcmp(member, "InterfacesAdded") == 0) {
    const gchar* object = nullptr;
    glib::Variant ifaces;
    g_variant_get(params, "(&o@a{sa{sv}})", &object, ifaces.out());
    apply_interfaces(object, ifaces.get());
  } else if (std::strcmp(iface, OBJECT_MANAGER) == 0 && std::strcmp(member, "InterfacesRemoved") == 0) {
    const gchar* object = nullptr;
    glib::VariantIter names;
    g_variant_get(params, "(&oas)", &object, names.out());
    const gchar* name = nullptr;
    // Each removed interface name is handled on its own; services and characteristics both go to
    // gatt_.remove.
    while (g_variant_iter_next(names.get(), "&s", &name)) {
      if (std::strcmp(name, ADAPTER) == 0) adapters_.remove(object);
      else if (std::strcmp(name, DEVICE) == 0) devices_.gone(object);
      else if (std::strcmp(name, SERVICE) == 0 || std::strcmp(name, CHARACTERISTIC) == 0) gatt_.remove(object);
    }
  } else if (std::strcmp(iface, PROPERTIES) == 0 && std::strcmp(member, "PropertiesChanged") == 0) {
    const gchar* target = nullptr;
    glib::Variant changed;
    glib::VariantIter invalid;
    g_variant_get(params, "(&s@a{sv}as)", &target, changed.out(), invalid.out());
    std::vector<std::string> invalidated;
    const gchar* key = nullptr;
    while (g_variant_iter_next(invalid.get(), "&s", &key)) invalidated.emplace_back(key);
    if (std::strcmp(target, DEVICE) == 0) {
      devices_.apply(path, changed.get(), invalidated, false);
    } else if (std::strcmp(target, CHARACTERISTIC) == 0) {
      // Only a changed Value of byte-string type is passed on for characteristics; other
      // characteristic properties, invalidated keys there, and changes on adapters or services are
      // ignored.
      if (auto v = glib::take(g_variant_lookup_value(changed.get(), "Value", G_VARIANT_TYPE_BYTESTRING)))
        gatt_.value_changed(path, v.get());
    }
  }
}

// bluetoothd stopped (or restarted): every link and discovery of ours is gone with it.
void Backend::bluez_vanished() {
  // Dropping every discovery count means the next start_discovery calls BlueZ again instead of
  // only counting.
  devices_.all_gone();
  adapters_.clear();
  gatt_.clear();
  adapters_.forget_discoveries();
}

}  // namespace halvo::platform::bluez::detail
