#pragma once
// What the backend knows of BlueZ's object tree, and every operation on it. Lives on the loop
// thread only: each method is called there and completes through its `Done`.
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gio/gio.h>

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

class Backend {
 public:
  Backend(Loop& loop, BluezOptions options);
  ~Backend();
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  void adapters(Done<rt::Result<std::vector<std::string>>> done);
  void start_discovery(const std::string& adapter, Done<rt::Status> done);
  void stop_discovery(const std::string& adapter, Done<rt::Status> done);
  void known_devices(const std::string& adapter, Done<rt::Result<std::vector<DeviceRef>>> done);
  void properties(const std::string& device, Done<rt::Result<std::optional<ble::PeripheralProperties>>> done);
  void connect(std::uint64_t handle, const std::string& device, Done<rt::Status> done);
  void characteristics(const std::string& device, Done<rt::Result<std::vector<ble::Characteristic>>> done);
  void subscribe(const std::string& characteristic, Done<rt::Status> done);
  void notifications(std::uint64_t handle, const std::string& device, Done<rt::Result<ble::NotificationStream>> done);
  void disconnect(std::uint64_t handle, const std::string& device, Done<rt::Status> done);

  // Cancels what is pending, ends every stream and calls `finished` once nothing is pending.
  void shut_down(std::function<void()> finished);

 private:
  struct Stream {
    std::uint64_t handle;
    rt::Queue<ble::Notification>::Sender tx;
  };
  struct Wait {
    std::uint64_t id;
    bool for_resolved;  // else: for the device to reappear in the tree
    Done<rt::Status> done;
    GSource* timer = nullptr;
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
  struct Service {
    std::string uuid;
    std::string device;
  };
  struct Gatt {
    std::string uuid;
    std::string service;
  };
  struct DiscoveryOp {
    std::string adapter;
    bool start;
    Done<rt::Status> done;
  };
  using Reply = std::function<void(GVariant* reply, GError* error)>;

  bool ensure_connection(std::string& error);
  void call(const std::string& path, const char* iface, const char* method, GVariant* params, const char* reply_type,
            int timeout_ms, Reply reply);
  void refresh(std::function<void(std::optional<std::string> error)> then);
  void load_tree(GVariant* objects);
  // Every interface of one object with all its properties; true when it is a device.
  bool apply_interfaces(const std::string& path, GVariant* ifaces);
  void apply_interface(const std::string& path, const char* iface, GVariant* props, bool whole);
  void apply_device(const std::string& path, GVariant* props, const std::vector<std::string>& invalidated,
                    bool whole);
  void remove_interface(const std::string& path, const std::string& iface);
  void device_gone(Device& d);
  void link_down(Device& d);
  void mark_known(const std::string& adapter);
  void route_value(const std::string& characteristic, GVariant* value);
  void finish_waits(Device& d, bool for_resolved, const rt::Status& r);
  void add_wait(const std::string& device, bool for_resolved, std::chrono::milliseconds limit,
                Done<rt::Status> done);
  void connect_present(std::uint64_t handle, const std::string& device, Done<rt::Status> done);
  void await_resolved(std::uint64_t handle, const std::string& device, Done<rt::Status> done);
  void run_discovery_ops();
  void discovery_done(const rt::Status& r);
  void on_signal(const gchar* sender, const gchar* path, const gchar* iface, const gchar* member, GVariant* params);
  void bluez_vanished();
  Device* device_of(const std::string& path);

  Loop& loop_;
  BluezOptions options_;
  GDBusConnection* conn_ = nullptr;
  GCancellable* cancel_ = nullptr;
  std::vector<guint> subscriptions_;
  guint name_watch_ = 0;
  int pending_ = 0;
  bool closing_ = false;
  std::function<void()> finished_;
  std::uint64_t next_wait_ = 1;

  std::vector<std::string> adapters_;
  std::map<std::string, Device> devices_;
  std::vector<std::string> known_order_;
  std::map<std::string, Service> services_;
  std::map<std::string, Gatt> gatts_;
  std::map<std::string, int> discovery_refs_;
  std::deque<DiscoveryOp> discovery_ops_;
  bool discovery_busy_ = false;
};

}  // namespace halvo::platform::bluez::detail
