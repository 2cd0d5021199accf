#pragma once
// An in-memory Bluetooth LE central for logic tests in virtual time. Tests add adapters and
// sensors and script them: advertise, stay silent, send notifications, end a stream, drop the
// link, vanish from the adapter, come back, and fail or delay any call.
//
// A sensor becomes known to its adapter (listed by `peripherals`) when it advertises while the
// adapter scans; it stays known until it vanishes. Single-threaded: use it from one runtime.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "halvo/core/ble/central.hpp"
#include "halvo/rt/time.hpp"

namespace halvo::platform::testing {

namespace ble = core::ble;

enum class Call {
  adapters,
  start_scan,
  stop_scan,
  peripherals,
  properties,
  connect,
  discover_services,
  subscribe,
  notifications,
  disconnect,
};

// Failures, delays and call counts of one object's operations.
class Script {
 public:
  // The next `times` calls (every call when negative) fail with `text`.
  void fail(Call c, std::string text, int times = -1);
  void succeed(Call c) { failures_.erase(c); }
  // Every call waits `d` (virtual time) before it completes.
  void delay(Call c, rt::Duration d) { delays_[c] = d; }
  int calls(Call c) const;

  // For the in-memory objects: counts the call, waits its delay, gives its failure if any.
  rt::Task<std::optional<std::string>> enter(Call c);

 private:
  struct Failure {
    std::string text;
    int remaining;
  };
  std::map<Call, Failure> failures_;
  std::map<Call, rt::Duration> delays_;
  std::map<Call, int> calls_;
};

class MemoryAdapter;

// What a connect under way answers when a disconnect of the same sensor completes meanwhile.
inline constexpr std::string_view CONNECT_CANCELLED = "le-connection-abort-by-local";

class MemorySensor : public ble::Peripheral, public std::enable_shared_from_this<MemorySensor> {
 public:
  MemorySensor(core::AddressBytes address, std::optional<ble::PeripheralProperties> props,
               std::vector<ble::Characteristic> characteristics);

  // A Heart Rate service with 2a37 (notify) and 2a38, and a Battery service with 2a19.
  static std::vector<ble::Characteristic> heart_rate_profile();
  // The same without the Heart Rate Measurement characteristic.
  static std::vector<ble::Characteristic> profile_without_hr_measurement();

  // Script -------------------------------------------------------------------------------
  Script& script() { return script_; }
  void set_properties(std::optional<ble::PeripheralProperties> p) { props_ = std::move(p); }
  // Starts or stops advertising; while the adapter scans, an advertising sensor becomes known.
  void advertise(bool on);
  // Sends a value to every open stream; false when no stream took it.
  bool notify(const std::string& uuid, std::vector<std::uint8_t> value);
  // A Heart Rate Measurement of `bpm` (8-bit format, contact detected).
  bool notify_bpm(std::uint8_t bpm);
  // The platform closes every open stream; the link stays.
  void end_streams();
  // The link drops: streams end, the sensor is disconnected.
  void drop_link();
  // Out of range: stops advertising, the adapter forgets it, the link drops.
  void vanish();
  // In range again: advertises (known again at the adapter's next scan, or at once if scanning).
  void come_back() { advertise(true); }

  bool connected() const { return connected_; }
  bool advertising() const { return advertising_; }
  // Characteristic ids subscribed since the last connect.
  const std::vector<std::string>& subscriptions() const { return subscribed_; }

  // Peripheral ---------------------------------------------------------------------------
  core::AddressBytes address() const override { return address_; }
  rt::Task<rt::Result<std::optional<ble::PeripheralProperties>>> properties() override;
  rt::Task<rt::Status> connect() override;
  rt::Task<rt::Status> discover_services() override;
  std::vector<ble::Characteristic> characteristics() const override { return discovered_; }
  rt::Task<rt::Status> subscribe(const ble::Characteristic& c) override;
  rt::Task<rt::Result<ble::NotificationStream>> notifications() override;
  rt::Task<rt::Status> disconnect() override;

 private:
  friend class MemoryAdapter;
  core::AddressBytes address_;
  std::optional<ble::PeripheralProperties> props_;
  std::vector<ble::Characteristic> profile_;
  std::vector<ble::Characteristic> discovered_;
  std::vector<std::string> subscribed_;
  std::vector<rt::Queue<ble::Notification>::Sender> streams_;
  Script script_;
  MemoryAdapter* adapter_ = nullptr;
  bool advertising_ = false;
  bool connected_ = false;
  std::uint64_t disconnects_ = 0;
};

class MemoryAdapter : public ble::Adapter {
 public:
  // A sensor (not yet advertising). `name` nullopt: no local name; `hr`: advertises 0x180D.
  std::shared_ptr<MemorySensor> add_sensor(const std::string& address, std::optional<std::string> name,
                                           bool hr = true, std::optional<std::int16_t> rssi = -60,
                                           std::vector<ble::Characteristic> profile = MemorySensor::heart_rate_profile());
  Script& script() { return script_; }
  bool scanning() const { return scanning_; }
  bool knows(const MemorySensor& s) const;

  rt::Task<rt::Status> start_scan() override;
  rt::Task<rt::Status> stop_scan() override;
  rt::Task<rt::Result<std::vector<ble::PeripheralPtr>>> peripherals() override;

 private:
  friend class MemorySensor;
  void discover(MemorySensor& s);
  void forget(MemorySensor& s);

  std::vector<std::shared_ptr<MemorySensor>> sensors_;
  std::vector<MemorySensor*> known_;
  Script script_;
  bool scanning_ = false;
};

class MemoryCentral : public ble::Central {
 public:
  std::shared_ptr<MemoryAdapter> add_adapter();
  Script& script() { return script_; }

  rt::Task<rt::Result<std::vector<ble::AdapterPtr>>> adapters() override;

 private:
  std::vector<std::shared_ptr<MemoryAdapter>> adapters_;
  Script script_;
};

}  // namespace halvo::platform::testing
