#include "backend.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <set>

namespace halvo::platform::bluez::detail {
namespace {

constexpr const char* kBluez = "org.bluez";
constexpr const char* kObjectManager = "org.freedesktop.DBus.ObjectManager";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";
constexpr const char* kAdapter = "org.bluez.Adapter1";
constexpr const char* kDevice = "org.bluez.Device1";
constexpr const char* kService = "org.bluez.GattService1";
constexpr const char* kCharacteristic = "org.bluez.GattCharacteristic1";

// "org.bluez.Error.Failed: Operation failed": the D-Bus error name and its message, without
// GDBus's own "GDBus.Error:" wrapping.
std::string error_text(GError* e) {
  if (g_dbus_error_is_remote_error(e)) {
    gchar* name = g_dbus_error_get_remote_error(e);
    g_dbus_error_strip_remote_error(e);
    std::string text = std::string(name ? name : "") + ": " + e->message;
    g_free(name);
    return text;
  }
  return e->message;
}

bool error_is(GError* e, const char* name) {
  if (!e || !g_dbus_error_is_remote_error(e)) return false;
  gchar* n = g_dbus_error_get_remote_error(e);
  const bool same = n && std::strcmp(n, name) == 0;
  g_free(n);
  return same;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::optional<std::string> string_prop(GVariant* props, const char* key, const GVariantType* type) {
  GVariant* v = g_variant_lookup_value(props, key, type);
  if (!v) return std::nullopt;
  std::string s = g_variant_get_string(v, nullptr);
  g_variant_unref(v);
  return s;
}

std::optional<bool> bool_prop(GVariant* props, const char* key) {
  GVariant* v = g_variant_lookup_value(props, key, G_VARIANT_TYPE_BOOLEAN);
  if (!v) return std::nullopt;
  const bool b = g_variant_get_boolean(v);
  g_variant_unref(v);
  return b;
}

// The object path of the adapter or device that `path` lies under.
std::string parent_with(const std::string& path, const char* marker) {
  const auto at = path.find(marker);
  return at == std::string::npos ? std::string() : path.substr(0, at);
}

rt::Status ok() { return {}; }

}  // namespace

Backend::Backend(Loop& loop, BluezOptions options) : loop_(loop), options_(options) {}

Backend::~Backend() {
  for (guint id : subscriptions_) g_dbus_connection_signal_unsubscribe(conn_, id);
  if (name_watch_) g_bus_unwatch_name(name_watch_);
  if (conn_) g_object_unref(conn_);
  if (cancel_) g_object_unref(cancel_);
}

bool Backend::ensure_connection(std::string& error) {
  if (conn_) return true;
  GError* e = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &e);
  if (!address) {
    error = error_text(e);
    g_error_free(e);
    return false;
  }
  conn_ = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &e);
  g_free(address);
  if (!conn_) {
    error = error_text(e);
    g_error_free(e);
    return false;
  }
  g_dbus_connection_set_exit_on_close(conn_, FALSE);
  cancel_ = g_cancellable_new();
  auto on_signal = [](GDBusConnection*, const gchar* sender, const gchar* path, const gchar* iface,
                      const gchar* member, GVariant* params, gpointer self) {
    static_cast<Backend*>(self)->on_signal(sender, path, iface, member, params);
  };
  subscriptions_.push_back(g_dbus_connection_signal_subscribe(conn_, kBluez, kObjectManager, nullptr, nullptr,
                                                              nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_signal, this,
                                                              nullptr));
  subscriptions_.push_back(g_dbus_connection_signal_subscribe(conn_, kBluez, kProperties, "PropertiesChanged",
                                                              nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_signal,
                                                              this, nullptr));
  name_watch_ = g_bus_watch_name_on_connection(
      conn_, kBluez, G_BUS_NAME_WATCHER_FLAGS_NONE, nullptr,
      [](GDBusConnection*, const gchar*, gpointer self) { static_cast<Backend*>(self)->bluez_vanished(); }, this,
      nullptr);
  return true;
}

void Backend::call(const std::string& path, const char* iface, const char* method, GVariant* params,
                   const char* reply_type, int timeout_ms, Reply reply) {
  if (!conn_ || closing_) {
    if (params) g_variant_unref(g_variant_ref_sink(params));
    GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CLOSED, "The BlueZ backend is closed");
    reply(nullptr, e);
    g_error_free(e);
    return;
  }
  struct Ctx {
    Backend* self;
    Reply reply;
  };
  ++pending_;
  g_dbus_connection_call(
      conn_, kBluez, path.c_str(), iface, method, params, reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
      G_DBUS_CALL_FLAGS_NONE, timeout_ms, cancel_,
      [](GObject* src, GAsyncResult* res, gpointer p) {
        std::unique_ptr<Ctx> c(static_cast<Ctx*>(p));
        GError* e = nullptr;
        GVariant* r = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, &e);
        c->reply(r, e);
        if (r) g_variant_unref(r);
        if (e) g_error_free(e);
        Backend* self = c->self;
        if (--self->pending_ == 0 && self->closing_ && self->finished_) std::exchange(self->finished_, nullptr)();
      },
      new Ctx{this, std::move(reply)});
}

void Backend::refresh(std::function<void(std::optional<std::string>)> then) {
  call("/", kObjectManager, "GetManagedObjects", nullptr, "(a{oa{sa{sv}}})", -1,
       [this, then](GVariant* reply, GError* e) {
         if (e) return then(error_text(e));
         GVariant* objects = g_variant_get_child_value(reply, 0);
         load_tree(objects);
         g_variant_unref(objects);
         then(std::nullopt);
       });
}

void Backend::load_tree(GVariant* objects) {
  adapters_.clear();
  services_.clear();
  gatts_.clear();
  std::set<std::string> devices_seen;
  GVariantIter it;
  g_variant_iter_init(&it, objects);
  const gchar* path = nullptr;
  GVariant* ifaces = nullptr;
  while (g_variant_iter_next(&it, "{&o@a{sa{sv}}}", &path, &ifaces)) {
    if (apply_interfaces(path, ifaces)) devices_seen.insert(path);
    g_variant_unref(ifaces);
  }
  std::sort(adapters_.begin(), adapters_.end());
  for (auto& [p, d] : devices_)
    if (d.present && !devices_seen.count(p)) device_gone(d);
  for (auto& [a, refs] : discovery_refs_)
    if (refs > 0) mark_known(a);
}

bool Backend::apply_interfaces(const std::string& path, GVariant* ifaces) {
  bool device = false;
  GVariantIter it;
  g_variant_iter_init(&it, ifaces);
  const gchar* name = nullptr;
  GVariant* props = nullptr;
  while (g_variant_iter_next(&it, "{&s@a{sv}}", &name, &props)) {
    apply_interface(path, name, props, true);
    device = device || std::strcmp(name, kDevice) == 0;
    g_variant_unref(props);
  }
  return device;
}

void Backend::apply_interface(const std::string& path, const char* iface, GVariant* props, bool whole) {
  if (std::strcmp(iface, kAdapter) == 0) {
    if (std::find(adapters_.begin(), adapters_.end(), path) == adapters_.end()) adapters_.push_back(path);
  } else if (std::strcmp(iface, kDevice) == 0) {
    apply_device(path, props, {}, whole);
  } else if (std::strcmp(iface, kService) == 0) {
    services_[path] = Service{lower(string_prop(props, "UUID", G_VARIANT_TYPE_STRING).value_or("")),
                              string_prop(props, "Device", G_VARIANT_TYPE_OBJECT_PATH).value_or(parent_with(path, "/service"))};
  } else if (std::strcmp(iface, kCharacteristic) == 0) {
    gatts_[path] = Gatt{lower(string_prop(props, "UUID", G_VARIANT_TYPE_STRING).value_or("")),
                        string_prop(props, "Service", G_VARIANT_TYPE_OBJECT_PATH).value_or(parent_with(path, "/char"))};
  }
}

void Backend::apply_device(const std::string& path, GVariant* props, const std::vector<std::string>& invalidated,
                           bool whole) {
  Device& d = devices_[path];
  const bool was_present = d.present;
  d.present = true;
  if (whole) {
    d.name.reset();
    d.rssi.reset();
    d.uuids.clear();
  }
  if (auto a = string_prop(props, "Address", G_VARIANT_TYPE_STRING)) d.address = core::parse_address(*a);
  if (auto a = string_prop(props, "Adapter", G_VARIANT_TYPE_OBJECT_PATH)) d.adapter = *a;
  if (d.adapter.empty()) d.adapter = parent_with(path, "/dev_");
  // The advertised local name is Name; Alias falls back to the address and is never used.
  if (auto n = string_prop(props, "Name", G_VARIANT_TYPE_STRING)) d.name = *n;
  if (GVariant* v = g_variant_lookup_value(props, "RSSI", G_VARIANT_TYPE_INT16)) {
    d.rssi = g_variant_get_int16(v);
    g_variant_unref(v);
  }
  if (GVariant* v = g_variant_lookup_value(props, "UUIDs", G_VARIANT_TYPE_STRING_ARRAY)) {
    d.uuids.clear();
    gsize n = 0;
    const gchar** list = g_variant_get_strv(v, &n);
    for (gsize i = 0; i < n; ++i) d.uuids.push_back(lower(list[i]));
    g_free(list);
    g_variant_unref(v);
  }
  for (const auto& key : invalidated) {
    if (key == "RSSI") d.rssi.reset();
    if (key == "Name") d.name.reset();
  }
  const bool connected = bool_prop(props, "Connected").value_or(whole ? false : d.connected);
  const bool resolved = bool_prop(props, "ServicesResolved").value_or(whole ? false : d.resolved);
  if (d.connected && !connected) {
    d.connected = false;
    d.resolved = false;
    link_down(d);
  }
  d.connected = connected;
  const bool newly_resolved = resolved && !d.resolved;
  d.resolved = resolved;
  if (!was_present) {
    if (discovery_refs_[d.adapter] > 0) mark_known(d.adapter);
    finish_waits(d, false, ok());
  }
  if (newly_resolved) finish_waits(d, true, ok());
}

void Backend::remove_interface(const std::string& path, const std::string& iface) {
  if (iface == kAdapter) {
    adapters_.erase(std::remove(adapters_.begin(), adapters_.end(), path), adapters_.end());
  } else if (iface == kDevice) {
    if (Device* d = device_of(path)) device_gone(*d);
  } else if (iface == kService) {
    services_.erase(path);
  } else if (iface == kCharacteristic) {
    gatts_.erase(path);
  }
}

void Backend::device_gone(Device& d) {
  d.present = false;
  d.rssi.reset();
  d.connected = false;
  d.resolved = false;
  link_down(d);
}

void Backend::link_down(Device& d) {
  d.owner = 0;
  for (auto& s : d.streams) s.tx.close();
  d.streams.clear();
  finish_waits(d, true, rt::fail("The device disconnected before its services were resolved"));
}

void Backend::mark_known(const std::string& adapter) {
  for (auto& [p, d] : devices_)
    if (d.present && !d.known && d.address && d.adapter == adapter) {
      d.known = true;
      known_order_.push_back(p);
    }
}

void Backend::route_value(const std::string& characteristic, GVariant* value) {
  std::string uuid;
  std::string device = parent_with(characteristic, "/service");
  if (auto g = gatts_.find(characteristic); g != gatts_.end()) {
    uuid = g->second.uuid;
    if (auto s = services_.find(g->second.service); s != services_.end()) device = s->second.device;
  }
  Device* d = device_of(device);
  if (!d || d->streams.empty()) return;
  gsize n = 0;
  const auto* bytes = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(value, &n, 1));
  ble::Notification note{uuid, std::vector<std::uint8_t>(bytes, bytes + n)};
  std::erase_if(d->streams, [&](Stream& s) { return !s.tx.send(note); });
}

void Backend::finish_waits(Device& d, bool for_resolved, const rt::Status& r) {
  std::vector<Wait> done;
  for (auto it = d.waits.begin(); it != d.waits.end();) {
    if (it->for_resolved == for_resolved) {
      done.push_back(std::move(*it));
      it = d.waits.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& w : done) {
    g_source_destroy(w.timer);
    g_source_unref(w.timer);
    w.done(r);
  }
}

void Backend::add_wait(const std::string& device, bool for_resolved, std::chrono::milliseconds limit,
                       Done<rt::Status> done) {
  Device* d = device_of(device);
  if (!d) return done(rt::fail("Unknown device " + device));
  struct Ctx {
    Backend* self;
    std::string device;
    std::uint64_t id;
  };
  const std::uint64_t id = next_wait_++;
  GSource* timer = g_timeout_source_new(static_cast<guint>(limit.count()));
  g_source_set_callback(
      timer,
      [](gpointer p) -> gboolean {
        auto* c = static_cast<Ctx*>(p);
        Device* d = c->self->device_of(c->device);
        if (!d) return G_SOURCE_REMOVE;
        auto it = std::find_if(d->waits.begin(), d->waits.end(), [&](const Wait& w) { return w.id == c->id; });
        if (it == d->waits.end()) return G_SOURCE_REMOVE;
        Wait w = std::move(*it);
        d->waits.erase(it);
        g_source_unref(w.timer);
        const std::string addr = d->address ? core::format_address(*d->address) : c->device;
        w.done(rt::fail(w.for_resolved ? "Timed out waiting for the services of " + addr + " to be resolved"
                                        : "Device " + addr + " is out of range"));
        return G_SOURCE_REMOVE;
      },
      new Ctx{this, device, id}, [](gpointer p) { delete static_cast<Ctx*>(p); });
  g_source_attach(timer, loop_.context());
  d->waits.push_back(Wait{id, for_resolved, std::move(done), timer});
}

// --- operations ------------------------------------------------------------------------------

void Backend::adapters(Done<rt::Result<std::vector<std::string>>> done) {
  std::string error;
  if (!ensure_connection(error)) return done(rt::fail(error));
  refresh([this, done](std::optional<std::string> e) {
    if (e) return done(rt::fail(*e));
    done(adapters_);
  });
}

void Backend::start_discovery(const std::string& adapter, Done<rt::Status> done) {
  discovery_ops_.push_back(DiscoveryOp{adapter, true, std::move(done)});
  run_discovery_ops();
}

void Backend::stop_discovery(const std::string& adapter, Done<rt::Status> done) {
  discovery_ops_.push_back(DiscoveryOp{adapter, false, std::move(done)});
  run_discovery_ops();
}

// Discovery is counted: BlueZ keeps one discovery session per client, so the first start opens
// it and the last stop closes it, and a background scan may overlap a user's scan.
void Backend::run_discovery_ops() {
  if (discovery_busy_ || discovery_ops_.empty()) return;
  discovery_busy_ = true;
  const DiscoveryOp& op = discovery_ops_.front();
  int& refs = discovery_refs_[op.adapter];
  if (op.start && refs > 0) {
    ++refs;
    return discovery_done(ok());
  }
  if (!op.start && refs > 1) {
    --refs;
    return discovery_done(ok());
  }
  const std::string adapter = op.adapter;
  if (!op.start) {
    refs = 0;
    return call(adapter, kAdapter, "StopDiscovery", nullptr, nullptr, -1, [this](GVariant*, GError* e) {
      discovery_done(e ? rt::Status(rt::fail(error_text(e))) : ok());
    });
  }
  // An empty filter: every advertisement, no service filter.
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
  call(adapter, kAdapter, "SetDiscoveryFilter", g_variant_new("(a{sv})", &b), nullptr, -1,
       [this, adapter](GVariant*, GError*) {
         call(adapter, kAdapter, "StartDiscovery", nullptr, nullptr, -1, [this, adapter](GVariant*, GError* e) {
           if (e && !error_is(e, "org.bluez.Error.InProgress")) return discovery_done(rt::fail(error_text(e)));
           discovery_refs_[adapter] = 1;
           mark_known(adapter);
           discovery_done(ok());
         });
       });
}

void Backend::discovery_done(const rt::Status& r) {
  DiscoveryOp op = std::move(discovery_ops_.front());
  discovery_ops_.pop_front();
  discovery_busy_ = false;
  op.done(r);
  run_discovery_ops();
}

void Backend::known_devices(const std::string& adapter, Done<rt::Result<std::vector<DeviceRef>>> done) {
  refresh([this, adapter, done](std::optional<std::string> e) {
    if (e) return done(rt::fail(*e));
    std::vector<DeviceRef> out;
    for (const auto& p : known_order_) {
      const Device& d = devices_.at(p);
      if (d.adapter == adapter) out.push_back(DeviceRef{p, *d.address});
    }
    done(std::move(out));
  });
}

void Backend::properties(const std::string& device,
                         Done<rt::Result<std::optional<ble::PeripheralProperties>>> done) {
  const Device* d = device_of(device);
  if (!d) return done(std::optional<ble::PeripheralProperties>());
  // A device that left the tree keeps what it advertised, but no signal strength.
  done(std::optional<ble::PeripheralProperties>(
      ble::PeripheralProperties{d->name, d->present ? d->rssi : std::nullopt, d->uuids}));
}

void Backend::connect(std::uint64_t handle, const std::string& device, Done<rt::Status> done) {
  Device* d = device_of(device);
  if (!d) return done(rt::fail("Unknown device " + device));
  if (d->present) return connect_present(handle, device, done);
  // BlueZ forgot it (out of range for a while): find it again with a discovery of our own.
  const std::string adapter = d->adapter;
  start_discovery(adapter, Done<rt::Status>([this, handle, device, adapter, done](rt::Status r) {
    if (!r) return done(r);
    auto found = [this, handle, device, adapter, done](rt::Status seen) {
      stop_discovery(adapter, Done<rt::Status>([this, handle, device, done, seen](rt::Status) {
        if (!seen) return done(seen);
        connect_present(handle, device, done);
      }));
    };
    Device* d = device_of(device);
    if (d->present) return found(ok());
    add_wait(device, false, options_.rediscovery_window, Done<rt::Status>(found));
  }));
}

void Backend::connect_present(std::uint64_t handle, const std::string& device, Done<rt::Status> done) {
  Device* d = device_of(device);
  if (d->connected && d->resolved) {
    d->owner = handle;
    return done(ok());
  }
  call(device, kDevice, "Connect", nullptr, nullptr, static_cast<int>(options_.connect_call_timeout.count()),
       [this, handle, device, done](GVariant*, GError* e) {
         if (e && !error_is(e, "org.bluez.Error.InProgress") && !error_is(e, "org.bluez.Error.AlreadyConnected"))
           return done(rt::fail(error_text(e)));
         await_resolved(handle, device, done);
       });
}

void Backend::await_resolved(std::uint64_t handle, const std::string& device, Done<rt::Status> done) {
  auto own = [this, handle, device, done](rt::Status r) {
    if (Device* d = device_of(device); r && d) d->owner = handle;
    done(r);
  };
  Device* d = device_of(device);
  if (d && d->resolved) return own(ok());
  add_wait(device, true, options_.resolve_timeout, Done<rt::Status>(own));
}

void Backend::characteristics(const std::string& device, Done<rt::Result<std::vector<ble::Characteristic>>> done) {
  refresh([this, device, done](std::optional<std::string> e) {
    if (e) return done(rt::fail(*e));
    const Device* d = device_of(device);
    if (!d || !d->connected) return done(rt::fail("The device is not connected"));
    if (!d->resolved) return done(rt::fail("The services of the device are not resolved"));
    // Object paths carry the attribute handles, so path order is the device's own order.
    std::vector<ble::Characteristic> out;
    for (const auto& [p, g] : gatts_) {
      auto s = services_.find(g.service);
      if (s != services_.end() && s->second.device == device) out.push_back({g.uuid, s->second.uuid, p});
    }
    done(std::move(out));
  });
}

void Backend::subscribe(const std::string& characteristic, Done<rt::Status> done) {
  call(characteristic, kCharacteristic, "StartNotify", nullptr, nullptr, -1, [done](GVariant*, GError* e) {
    // Already notifying for this client: the subscription stands.
    if (e && !error_is(e, "org.bluez.Error.InProgress")) return done(rt::fail(error_text(e)));
    done(ok());
  });
}

void Backend::notifications(std::uint64_t handle, const std::string& device,
                            Done<rt::Result<ble::NotificationStream>> done) {
  Device* d = device_of(device);
  if (!d) return done(rt::fail("Unknown device " + device));
  auto [tx, rx] = rt::Queue<ble::Notification>::channel();
  d->streams.push_back(Stream{handle, std::move(tx)});
  done(std::move(rx));
}

void Backend::disconnect(std::uint64_t handle, const std::string& device, Done<rt::Status> done) {
  Device* d = device_of(device);
  if (!d) return done(ok());
  std::erase_if(d->streams, [&](Stream& s) {
    if (s.handle != handle) return false;
    s.tx.close();
    return true;
  });
  // Another handle of the same device holds the link now (a newer connection): leave it up.
  if (d->owner != 0 && d->owner != handle) return done(ok());
  call(device, kDevice, "Disconnect", nullptr, nullptr, -1, [this, device, done](GVariant*, GError* e) {
    if (Device* d = device_of(device)) d->owner = 0;
    done(e ? rt::Status(rt::fail(error_text(e))) : ok());
  });
}

void Backend::shut_down(std::function<void()> finished) {
  closing_ = true;
  if (cancel_) g_cancellable_cancel(cancel_);
  for (auto& [p, d] : devices_) {
    for (auto& s : d.streams) s.tx.close();
    d.streams.clear();
    finish_waits(d, true, rt::fail("The BlueZ backend is closed"));
    finish_waits(d, false, rt::fail("The BlueZ backend is closed"));
  }
  if (pending_ == 0) return finished();
  finished_ = std::move(finished);
}

void Backend::on_signal(const gchar*, const gchar* path, const gchar* iface, const gchar* member, GVariant* params) {
  if (closing_) return;
  if (std::strcmp(iface, kObjectManager) == 0 && std::strcmp(member, "InterfacesAdded") == 0) {
    const gchar* object = nullptr;
    GVariant* ifaces = nullptr;
    g_variant_get(params, "(&o@a{sa{sv}})", &object, &ifaces);
    apply_interfaces(object, ifaces);
    g_variant_unref(ifaces);
  } else if (std::strcmp(iface, kObjectManager) == 0 && std::strcmp(member, "InterfacesRemoved") == 0) {
    const gchar* object = nullptr;
    GVariantIter* names = nullptr;
    g_variant_get(params, "(&oas)", &object, &names);
    const gchar* name = nullptr;
    while (g_variant_iter_next(names, "&s", &name)) remove_interface(object, name);
    g_variant_iter_free(names);
  } else if (std::strcmp(iface, kProperties) == 0 && std::strcmp(member, "PropertiesChanged") == 0) {
    const gchar* target = nullptr;
    GVariant* changed = nullptr;
    GVariantIter* invalid = nullptr;
    g_variant_get(params, "(&s@a{sv}as)", &target, &changed, &invalid);
    std::vector<std::string> invalidated;
    const gchar* key = nullptr;
    while (g_variant_iter_next(invalid, "&s", &key)) invalidated.emplace_back(key);
    g_variant_iter_free(invalid);
    if (std::strcmp(target, kDevice) == 0) {
      apply_device(path, changed, invalidated, false);
    } else if (std::strcmp(target, kCharacteristic) == 0) {
      if (GVariant* v = g_variant_lookup_value(changed, "Value", G_VARIANT_TYPE_BYTESTRING)) {
        route_value(path, v);
        g_variant_unref(v);
      }
    }
    g_variant_unref(changed);
  }
}

// bluetoothd stopped (or restarted): every link and discovery of ours is gone with it.
void Backend::bluez_vanished() {
  for (auto& [p, d] : devices_)
    if (d.present) device_gone(d);
  adapters_.clear();
  services_.clear();
  gatts_.clear();
  discovery_refs_.clear();
}

Backend::Device* Backend::device_of(const std::string& path) {
  auto it = devices_.find(path);
  return it == devices_.end() ? nullptr : &it->second;
}

}  // namespace halvo::platform::bluez::detail
