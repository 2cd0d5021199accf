/*
 * Keeps one Device record per object path, created on first update and never erased, so a device
 * that left the tree keeps its name and UUIDs. Tree updates set presence, link state and
 * advertised data, and their transitions drive the rest: a dropped link closes streams and fails
 * resolve waits, a device reappearing ends reappearance waits, and newly resolved services end
 * resolve waits. A connect is a chain of bus calls and waits: rediscovery if needed, Connect, then
 * waiting for resolution, with a Disconnect when it gives up after Connect was sent. Each wait
 * carries a timeout source on the loop's context.
 */
#include "device.hpp"

#include <algorithm>

#include "halvo/rt/utf8.hpp"

namespace halvo::platform::bluez::detail {

Devices::Device* Devices::find(const std::string& path) {
  auto it = devices_.find(path);
  return it == devices_.end() ? nullptr : &it->second;
}

const Devices::Device* Devices::find(const std::string& path) const {
  auto it = devices_.find(path);
  return it == devices_.end() ? nullptr : &it->second;
}

void Devices::apply(const std::string& path, GVariant* props, const std::vector<std::string>& invalidated,
                    bool whole) {
  // operator[] creates the record on first sight; fields from earlier updates stay unless `whole`
  // resets them below.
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
  // The adapter comes from the path only when no Adapter property has ever been seen.
  if (d.adapter.empty()) d.adapter = parent_with(path, "/dev_");
  // The advertised local name is Name; Alias falls back to the address and is never used.
  if (auto n = string_prop(props, "Name", G_VARIANT_TYPE_STRING)) d.name = *n;
  if (auto v = glib::take(g_variant_lookup_value(props, "RSSI", G_VARIANT_TYPE_INT16))) d.rssi = g_variant_get_int16(v.get());
  if (auto v = glib::take(g_variant_lookup_value(props, "UUIDs", G_VARIANT_TYPE_STRING_ARRAY))) {
    d.uuids.clear();
    gsize n = 0;
    glib::Mem<const gchar*> list(g_variant_get_strv(v.get(), &n));
    // A received list replaces the old one, each UUID lowercased.
    for (gsize i = 0; i < n; ++i) d.uuids.push_back(rt::ascii_lower(list.get()[i]));
  }
  for (const auto& key : invalidated) {
    if (key == "RSSI") d.rssi.reset();
    if (key == "Name") d.name.reset();
  }
  // In a partial update a missing flag keeps the current state; in a whole one it means false, so
  // a full reload without Connected on a connected device goes through link_down below.
  const bool connected = bool_prop(props, "Connected").value_or(whole ? false : d.connected);
  const bool resolved = bool_prop(props, "ServicesResolved").value_or(whole ? false : d.resolved);
  // Handled before d.connected is overwritten; clearing resolved here lets the next resolution
  // after a reconnect count as new.
  if (d.connected && !connected) {
    d.connected = false;
    d.resolved = false;
    link_down(d);
  }
  d.connected = connected;
  const bool newly_resolved = resolved && !d.resolved;
  d.resolved = resolved;
  // The device has (re)appeared: it ends reappearance waits with success, and during a discovery
  // it and its peers on the adapter become known.
  if (!was_present) {
    if (adapters_.discovering(d.adapter)) mark_known(d.adapter);
    finish_waits(d, false, {});
  }
  if (newly_resolved) finish_waits(d, true, {});
}

void Devices::gone(const std::string& path) {
  if (Device* d = find(path)) device_gone(*d);
}

void Devices::keep_only(const std::set<std::string>& seen) {
  for (auto& [p, d] : devices_)
    if (d.present && !seen.count(p)) device_gone(d);
}

void Devices::all_gone() {
  for (auto& [p, d] : devices_)
    if (d.present) device_gone(d);
}

// Name and UUIDs stay; only presence, RSSI and the link are cleared.
void Devices::device_gone(Device& d) {
  d.present = false;
  d.rssi.reset();
  d.connected = false;
  d.resolved = false;
  link_down(d);
}

void Devices::link_down(Device& d) {
  // Clearing owner lets the next connect of any handle take the link; closing each sender ends its
  // stream for the receiver.
  d.owner = 0;
  for (auto& s : d.streams) s.tx.close();
  d.streams.clear();
  finish_waits(d, true, rt::fail("The device disconnected before its services were resolved"));
}

void Devices::mark_known(const std::string& adapter) {
  for (auto& [p, d] : devices_)
    if (d.present && !d.known && d.address && d.adapter == adapter) {
      d.known = true;
      known_order_.push_back(p);
    }
}

std::vector<DeviceRef> Devices::known(const std::string& adapter) const {
  std::vector<DeviceRef> out;
  for (const auto& p : known_order_) {
    const Device& d = devices_.at(p);
    // mark_known admits only devices with an address, so the dereference has a value.
    if (d.adapter == adapter) out.push_back(DeviceRef{p, *d.address});
  }
  return out;
}

rt::Status Devices::ready(const std::string& path) const {
  const Device* d = find(path);
  if (!d || !d->connected) return rt::fail("The device is not connected");
  if (!d->resolved) return rt::fail("The services of the device are not resolved");
  return {};
}

void Devices::deliver(const std::string& path, const ble::Notification& note) {
  Device* d = find(path);
  if (!d) return;
  // A stream whose send fails is dropped from the list.
  std::erase_if(d->streams, [&](Stream& s) { return !s.tx.send(note); });
}

void Devices::finish_waits(Device& d, bool for_resolved, const rt::Status& r) {
  // Waits are moved out before any callback runs, so a callback that adds a wait to this device
  // does not disturb the loop.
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
    // Destroying the timer first keeps a finished wait from also timing out.
    g_source_destroy(w.timer.get());
    w.done(r);
  }
}

void Devices::add_wait(const std::string& path, bool for_resolved, std::chrono::milliseconds limit,
                       Done<rt::Status> done) {
  Device* d = find(path);
  if (!d) return done(rt::fail("Unknown device " + path));
  struct Ctx {
    Devices* self;
    std::string path;
    std::uint64_t id;
  };
  // The id lets the timer find its own wait, whatever other waits were erased or added since.
  const std::uint64_t id = next_wait_++;
  glib::Source timer(g_timeout_source_new(static_cast<guint>(limit.count())));
  g_source_set_callback(
      timer.get(),
      [](gpointer p) -> gboolean {
        auto* c = static_cast<Ctx*>(p);
        Device* d = c->self->find(c->path);
        // The timer's job is done when its device or its wait is already gone.
        if (!d) return G_SOURCE_REMOVE;
        auto it = std::find_if(d->waits.begin(), d->waits.end(), [&](const Wait& w) { return w.id == c->id; });
        if (it == d->waits.end()) return G_SOURCE_REMOVE;
        Wait w = std::move(*it);
        d->waits.erase(it);
        const std::string addr = d->address ? core::format_address(*d->address) : c->path;
        w.done(rt::fail(w.for_resolved ? "Timed out waiting for the services of " + addr + " to be resolved"
                                       : "Device " + addr + " is out of range"));
        return G_SOURCE_REMOVE;
      },
      new Ctx{this, path, id}, [](gpointer p) { delete static_cast<Ctx*>(p); });
  g_source_attach(timer.get(), loop_.context());
  d->waits.push_back(Wait{id, for_resolved, std::move(done), std::move(timer)});
}

void Devices::properties(const std::string& path,
                         Done<rt::Result<std::optional<ble::PeripheralProperties>>> done) const {
  const Device* d = find(path);
  if (!d) return done(std::optional<ble::PeripheralProperties>());
  // A device that left the tree keeps what it advertised, but no signal strength.
  done(std::optional<ble::PeripheralProperties>(
      ble::PeripheralProperties{d->name, d->present ? d->rssi : std::nullopt, d->uuids}));
}

void Devices::connect(std::uint64_t handle, const std::string& path, Done<rt::Status> done) {
  Device* d = find(path);
  if (!d) return done(rt::fail("Unknown device " + path));
  if (d->present) return connect_present(handle, path, done);
  // BlueZ forgot it (out of range for a while): find it again with a discovery of our own.
  const std::string adapter = d->adapter;
  // Starts a discovery, waits up to rediscovery_window for the device to reappear, then stops the
  // discovery whatever happened and reports the wait's result.
  adapters_.start_discovery(adapter, Done<rt::Status>([this, handle, path, adapter, done](rt::Status r) {
    if (!r) return done(r);
    auto found = [this, handle, path, adapter, done](rt::Status seen) {
      adapters_.stop_discovery(adapter, Done<rt::Status>([this, handle, path, done, seen](rt::Status) {
        if (!seen) return done(seen);
        connect_present(handle, path, done);
      }));
    };
    // It may have reappeared while StartDiscovery was on its way; records are never erased, so d
    // is not null.
    Device* d = find(path);
    if (d->present) return found({});
    add_wait(path, false, options_.rediscovery_window, Done<rt::Status>(found));
  }));
}

void Devices::connect_present(std::uint64_t handle, const std::string& path, Done<rt::Status> done) {
  Device* d = find(path);
  // The link is already up and complete: this handle just takes ownership, with no Connect call.
  if (d->connected && d->resolved) {
    d->owner = handle;
    return done({});
  }
  bus_.call(path, DEVICE, "Connect", {}, nullptr, static_cast<int>(options_.connect_call_timeout.count()),
            [this, handle, path, done](GVariant*, GError* e) {
              // InProgress and AlreadyConnected count as success and go on to wait for resolution.
              if (e && !error_is(e, "org.bluez.Error.InProgress") && !error_is(e, "org.bluez.Error.AlreadyConnected")) {
                // No answer in time: BlueZ may still bring the link up, so call it off.
                const bool unanswered = g_error_matches(e, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ||
                                        error_is(e, "org.freedesktop.DBus.Error.NoReply");
                if (unanswered) return give_up(path, rt::fail(error_text(e)), done);
                return done(rt::fail(error_text(e)));
              }
              await_resolved(handle, path, done);
            });
}

void Devices::give_up(const std::string& path, rt::Status failure, Done<rt::Status> done) {
  // Left alone, BlueZ keeps the link up and no other program can use the sensor.
  bus_.call(path, DEVICE, "Disconnect", {}, nullptr, -1, [failure, done](GVariant*, GError*) { done(failure); });
}

void Devices::await_resolved(std::uint64_t handle, const std::string& path, Done<rt::Status> done) {
  auto own = [this, handle, path, done](rt::Status r) {
    Device* d = find(path);
    // Ownership is taken only on success.
    if (r && d) d->owner = handle;
    // Given up while the device is still connected (its services never resolved).
    if (!r && d && d->connected) return give_up(path, std::move(r), done);
    done(r);
  };
  Device* d = find(path);
  // Already resolved: no wait, finish at once.
  if (d && d->resolved) return own({});
  add_wait(path, true, options_.resolve_timeout, Done<rt::Status>(own));
}

void Devices::notifications(std::uint64_t handle, const std::string& path,
                            Done<rt::Result<ble::NotificationStream>> done) {
  Device* d = find(path);
  if (!d) return done(rt::fail("Unknown device " + path));
  // Each call opens its own channel, so a device can feed several streams, each getting every
  // value from deliver.
  auto [tx, rx] = rt::Queue<ble::Notification>::channel();
  d->streams.push_back(Stream{handle, std::move(tx)});
  done(std::move(rx));
}

void Devices::disconnect(std::uint64_t handle, const std::string& path, Done<rt::Status> done) {
  Device* d = find(path);
  if (!d) return done({});
  // Only the streams of this handle end; those of other handles stay open.
  std::erase_if(d->streams, [&](Stream& s) {
    if (s.handle != handle) return false;
    s.tx.close();
    return true;
  });
  // Another handle of the same device holds the link now (a newer connection): leave it up.
  if (d->owner != 0 && d->owner != handle) return done({});
  bus_.call(path, DEVICE, "Disconnect", {}, nullptr, -1, [this, path, done](GVariant*, GError* e) {
    // The owner is cleared once Disconnect answers, whether or not it failed.
    if (Device* d = find(path)) d->owner = 0;
    done(status_of(e));
  });
}

void Devices::shut_down() {
  for (auto& [p, d] : devices_) {
    for (auto& s : d.streams) s.tx.close();
    d.streams.clear();
    // Both kinds of waits end with the same failure.
    finish_waits(d, true, rt::fail("The BlueZ backend is closed"));
    finish_waits(d, false, rt::fail("The BlueZ backend is closed"));
  }
}

}  // namespace halvo::platform::bluez::detail
