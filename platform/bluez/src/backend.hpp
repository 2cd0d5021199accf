#pragma once
// BlueZ's object tree as this process sees it, and every operation on it: the bus connection,
// then one part per D-Bus interface (adapters, devices, GATT characteristics). Lives on the loop
// thread only: each method is called there and completes through its `Done`.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "adapter.hpp"
#include "bus.hpp"
#include "characteristic.hpp"
#include "device.hpp"
#include "loop.hpp"

namespace halvo::platform::bluez::detail {

class Backend {
 public:
  Backend(Loop& loop, BluezOptions options);
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  void adapters(Done<rt::Result<std::vector<std::string>>> done);
  void start_discovery(const std::string& adapter, Done<rt::Status> done) {
    adapters_.start_discovery(adapter, std::move(done));
  }
  void stop_discovery(const std::string& adapter, Done<rt::Status> done) {
    adapters_.stop_discovery(adapter, std::move(done));
  }
  void known_devices(const std::string& adapter, Done<rt::Result<std::vector<DeviceRef>>> done);
  void properties(const std::string& device, Done<rt::Result<std::optional<ble::PeripheralProperties>>> done) {
    devices_.properties(device, std::move(done));
  }
  void connect(std::uint64_t handle, const std::string& device, Done<rt::Status> done) {
    devices_.connect(handle, device, std::move(done));
  }
  void characteristics(const std::string& device, Done<rt::Result<std::vector<ble::Characteristic>>> done);
  void subscribe(const std::string& characteristic, Done<rt::Status> done) {
    gatt_.subscribe(characteristic, std::move(done));
  }
  void notifications(std::uint64_t handle, const std::string& device, Done<rt::Result<ble::NotificationStream>> done) {
    devices_.notifications(handle, device, std::move(done));
  }
  void disconnect(std::uint64_t handle, const std::string& device, Done<rt::Status> done) {
    devices_.disconnect(handle, device, std::move(done));
  }

  // Cancels what is pending, ends every stream and calls `finished` once nothing is pending.
  void shut_down(std::function<void()> finished);

 private:
  // Reloads the whole tree (GetManagedObjects); `then` gets the error text on failure.
  void refresh(std::function<void(std::optional<std::string> error)> then);
  void load_tree(GVariant* objects);
  // Every interface of one object with all its properties; true when it is a device.
  bool apply_interfaces(const std::string& path, GVariant* ifaces);
  void on_signal(const gchar* path, const gchar* iface, const gchar* member, GVariant* params);
  void bluez_vanished();

  Bus bus_;
  Adapters adapters_;
  Devices devices_;
  Characteristics gatt_;
};

}  // namespace halvo::platform::bluez::detail
