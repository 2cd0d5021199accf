#pragma once
// The Bluetooth LE central over BlueZ's D-Bus API on the system bus (DBUS_SYSTEM_BUS_ADDRESS
// when set). GDBus runs on a thread of its own; every call is awaited from coroutines.
#include <chrono>
#include <memory>

#include "halvo/core/ble/central.hpp"

namespace halvo::platform::bluez {

struct BluezOptions {
  // How long `connect` looks, with a discovery of its own, for a remembered device that has
  // left BlueZ's object tree (BlueZ drops unpaired devices about 30 s after a discovery).
  std::chrono::milliseconds rediscovery_window{10'000};
  // Longest wait after Connect for BlueZ to report the services resolved.
  std::chrono::milliseconds resolve_timeout{30'000};
  // D-Bus time limit of Connect (BlueZ's own LE connect gives up earlier).
  std::chrono::milliseconds connect_call_timeout{60'000};
};

// The bus is opened at the first `adapters()` call (and again after a failure), so creating
// the central never fails.
std::shared_ptr<core::ble::Central> make_bluez_central(BluezOptions options = {});

}  // namespace halvo::platform::bluez
