#pragma once
// The Bluetooth LE central that the link logic drives: adapters, an unfiltered scan, the
// peripherals an adapter knows, and per peripheral connect, service discovery, subscription,
// a notification stream and disconnect. platform/bluez implements it over BlueZ,
// platform/testing in memory. Every call completes or fails with an error text of the
// platform; the link logic puts no time limits on them.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "halvo/core/ble/state.hpp"
#include "halvo/rt/channel.hpp"
#include "halvo/rt/wait.hpp"

namespace halvo::core::ble {

// An error text of the platform, carried unchanged.
struct Failure {
  std::string text;
};

inline Failure fail(std::string text) { return Failure{std::move(text)}; }

// A value or the platform's error text.
template <class T>
class [[nodiscard]] Result {
 public:
  // A failure without text; only for the runtime's plumbing, which needs a default value.
  Result() : v_(std::in_place_index<1>, Failure{}) {}
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit on purpose
  Result(Failure f) : v_(std::in_place_index<1>, std::move(f)) {}    // NOLINT
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const std::string& error() const { return std::get<1>(v_).text; }

 private:
  std::variant<T, Failure> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Failure f) : f_(std::move(f)) {}  // NOLINT
  bool ok() const { return !f_; }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { return f_->text; }

 private:
  std::optional<Failure> f_;
};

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
  virtual rt::Task<Result<std::optional<PeripheralProperties>>> properties() = 0;
  virtual rt::Task<Result<void>> connect() = 0;
  virtual rt::Task<Result<void>> discover_services() = 0;
  // Every characteristic found by the last service discovery, across all services, in the
  // platform's order.
  virtual std::vector<Characteristic> characteristics() const = 0;
  virtual rt::Task<Result<void>> subscribe(const Characteristic& c) = 0;
  virtual rt::Task<Result<NotificationStream>> notifications() = 0;
  virtual rt::Task<Result<void>> disconnect() = 0;
};
using PeripheralPtr = std::shared_ptr<Peripheral>;

class Adapter {
 public:
  virtual ~Adapter() = default;
  // Scans for every advertisement (no service filter) until stop_scan.
  virtual rt::Task<Result<void>> start_scan() = 0;
  virtual rt::Task<Result<void>> stop_scan() = 0;
  // The peripherals this process's scans have discovered, in the adapter's order.
  virtual rt::Task<Result<std::vector<PeripheralPtr>>> peripherals() = 0;
};
using AdapterPtr = std::shared_ptr<Adapter>;

// The platform's Bluetooth manager.
class Central {
 public:
  virtual ~Central() = default;
  // Every adapter, the one to use first; empty when the platform has none.
  virtual rt::Task<Result<std::vector<AdapterPtr>>> adapters() = 0;
};
using CentralPtr = std::shared_ptr<Central>;

}  // namespace halvo::core::ble
