#pragma once
// org.bluez.Device1: what the backend knows of each device, its link, and the calls on it.
// Loop thread only.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "adapter.hpp"
#include "bus.hpp"
#include "halvo/core/ble/central.hpp"
#include "halvo/platform/bluez/central.hpp"
#include "loop.hpp"

namespace halvo::platform::bluez::detail {

namespace ble = core::ble;
using core::AddressBytes;

struct DeviceRef {
  std::string path;
  AddressBytes address;
};

class Devices {
 public:
  Devices(Bus& bus, Loop& loop, Adapters& adapters, BluezOptions options)
      : bus_(bus), loop_(loop), adapters_(adapters), options_(options) {}

  // Tree updates. `whole`: `props` holds every property (else only the changed ones).
  void apply(const std::string& path, GVariant* props, const std::vector<std::string>& invalidated, bool whole);
  void gone(const std::string& path);
  // After a reload of the whole tree: every present device not in `seen` left it.
  void keep_only(const std::set<std::string>& seen);
  // bluetoothd is gone: every device with it.
  void all_gone();
  // Devices present on `adapter` become known (a discovery of ours found them).
  void mark_known(const std::string& adapter);

  std::vector<DeviceRef> known(const std::string& adapter) const;
  // Connected with its services resolved: its GATT objects are complete.
  rt::Status ready(const std::string& path) const;
  // A value of one of its characteristics, for its open streams.
  void deliver(const std::string& path, const ble::Notification& note);

  void properties(const std::string& path, Done<rt::Result<std::optional<ble::PeripheralProperties>>> done) const;
  void connect(std::uint64_t handle, const std::string& path, Done<rt::Status> done);
  void notifications(std::uint64_t handle, const std::string& path, Done<rt::Result<ble::NotificationStream>> done);
  void disconnect(std::uint64_t handle, const std::string& path, Done<rt::Status> done);

  // Ends every stream and wait.
  void shut_down();

 private:
  struct Stream {
    std::uint64_t handle;
    rt::Queue<ble::Notification>::Sender tx;
  };
  struct Wait {
    std::uint64_t id;
    bool for_resolved;  // else: for the device to reappear in the tree
    Done<rt::Status> done;
    glib::Source timer;
  };
  struct Device {
    std::string adapter;
    std::optional<AddressBytes> address;
    std::optional<std::string> name;
    std::optional<std::int16_t> rssi;
    std::vector<std::string> uuids;
    bool present = false;
    bool known = false;  // found by one of this process's discoveries; never forgotten
    bool connected = false;
    bool resolved = false;
    std::uint64_t owner = 0;  // the handle whose connect holds the link
    std::vector<Stream> streams;
    std::vector<Wait> waits;
  };

  Device* find(const std::string& path);
  const Device* find(const std::string& path) const;
  void device_gone(Device& d);
  void link_down(Device& d);
  void finish_waits(Device& d, bool for_resolved, const rt::Status& r);
  void add_wait(const std::string& path, bool for_resolved, std::chrono::milliseconds limit, Done<rt::Status> done);
  void connect_present(std::uint64_t handle, const std::string& path, Done<rt::Status> done);
  void await_resolved(std::uint64_t handle, const std::string& path, Done<rt::Status> done);
  // A connect that fails after Connect was sent: Disconnect first, then report `failure`.
  void give_up(const std::string& path, rt::Status failure, Done<rt::Status> done);

  Bus& bus_;
  Loop& loop_;
  Adapters& adapters_;
  BluezOptions options_;
  std::map<std::string, Device> devices_;
  std::vector<std::string> known_order_;
  std::uint64_t next_wait_ = 1;
};

}  // namespace halvo::platform::bluez::detail
