#pragma once
// org.bluez.GattService1 and org.bluez.GattCharacteristic1: the GATT objects of connected
// devices, subscriptions and the values they carry. Loop thread only.
#include <map>
#include <string>
#include <vector>

#include "bus.hpp"
#include "device.hpp"
#include "loop.hpp"

namespace halvo::platform::bluez::detail {

class Characteristics {
 public:
  Characteristics(Bus& bus, Devices& devices) : bus_(bus), devices_(devices) {}

  // Tree updates.
  void clear();
  void apply_service(const std::string& path, GVariant* props);
  void apply_characteristic(const std::string& path, GVariant* props);
  void remove(const std::string& path);

  // The characteristics of `device` across its services, in the device's own order.
  std::vector<ble::Characteristic> of(const std::string& device) const;
  void subscribe(const std::string& characteristic, Done<rt::Status> done);
  // A Value change of a characteristic: to the streams of its device.
  void value_changed(const std::string& characteristic, GVariant* value);

 private:
  struct Service {
    std::string uuid;
    std::string device;
  };
  struct Gatt {
    std::string uuid;
    std::string service;
  };

  Bus& bus_;
  Devices& devices_;
  std::map<std::string, Service> services_;
  std::map<std::string, Gatt> gatts_;
};

}  // namespace halvo::platform::bluez::detail
