#pragma once
// The Bluetooth LE central that the link logic drives: adapters, an unfiltered scan, the
// peripherals an adapter knows, and per peripheral connect, service discovery, subscription,
// a notification stream and disconnect. platform/bluez implements it over BlueZ,
// platform/testing in memory. Every call completes or fails with an error text of the
// platform (rt::Result, the text carried unchanged); the link logic puts no time limits on them.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "halvo/core/ble/state.hpp"
#include "halvo/rt/channel.hpp"
#include "halvo/rt/result.hpp"
#include "halvo/rt/wait.hpp"

namespace halvo::core::ble {

// What a peripheral advertised (UUIDs in lower-case 128-bit text).
struct PeripheralProperties {
  std::optional<std::string> local_name;
  std::optional<std::int16_t> rssi;
  std::vector<std::string> service_uuids;
  bool operator==(const PeripheralProperties&) const = default;
};

// A discovered characteristic. `id` is the backend's own handle for it (a D-Bus object path,
// say); the link logic only passes it back.
struct Characteristic {
  std::string uuid;
  std::string service_uuid;
  std::string id;
  bool operator==(const Characteristic&) const = default;
};

// One value notification of a subscribed characteristic.
struct Notification {
  std::string uuid;
  std::vector<std::uint8_t> value;
};

// The notifications of one peripheral, in arrival order. It ends (recv gives nullopt, the
// receiver reports finished) when the platform closes it, for example when the link drops.
using NotificationStream = rt::Queue<Notification>::Receiver;

class Peripheral {
 public:
  virtual ~Peripheral() = default;
  virtual AddressBytes address() const = 0;
  // nullopt when the platform holds no advertised properties for it yet.
  virtual rt::Task<rt::Result<std::optional<PeripheralProperties>>> properties() = 0;
  virtual rt::Task<rt::Status> connect() = 0;
  virtual rt::Task<rt::Status> discover_services() = 0;
  // Every characteristic found by the last service discovery, across all services, in the
  // platform's order.
  virtual std::vector<Characteristic> characteristics() const = 0;
  virtual rt::Task<rt::Status> subscribe(const Characteristic& c) = 0;
  virtual rt::Task<rt::Result<NotificationStream>> notifications() = 0;
  virtual rt::Task<rt::Status> disconnect() = 0;
};
using PeripheralPtr = std::shared_ptr<Peripheral>;

class Adapter {
 public:
  virtual ~Adapter() = default;
  // Scans for every advertisement (no service filter) until stop_scan.
  virtual rt::Task<rt::Status> start_scan() = 0;
  virtual rt::Task<rt::Status> stop_scan() = 0;
  // The peripherals this process's scans have discovered, in the adapter's order.
  virtual rt::Task<rt::Result<std::vector<PeripheralPtr>>> peripherals() = 0;
};
using AdapterPtr = std::shared_ptr<Adapter>;

// The platform's Bluetooth manager.
class Central {
 public:
  virtual ~Central() = default;
  // Every adapter, the one to use first; empty when the platform has none.
  virtual rt::Task<rt::Result<std::vector<AdapterPtr>>> adapters() = 0;
};
using CentralPtr = std::shared_ptr<Central>;

}  // namespace halvo::core::ble
