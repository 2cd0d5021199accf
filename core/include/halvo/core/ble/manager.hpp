#pragma once
// The application's one Bluetooth LE link: the link-state channel, the measurement broadcast,
// and scan, connect and disconnect. Copies share one manager (it holds only shared handles).
#include <memory>
#include <string>
#include <vector>

#include "halvo/core/ble/central.hpp"
#include "halvo/core/ble/measurement.hpp"
#include "halvo/core/ble/state.hpp"
#include "halvo/rt/broadcast.hpp"
#include "halvo/rt/watch.hpp"

namespace halvo::core {

inline constexpr std::size_t HR_BROADCAST_CAPACITY = 256;

class BleManager {
 public:
  // State idle, no adapter, no connection task; `central` is the platform's Bluetooth manager.
  explicit BleManager(ble::CentralPtr central);

  // A receiver of the measurements sent after this call.
  rt::Broadcast<HrMeasurement>::Receiver subscribe_hr() const;
  // The current link state; takes no lock and does not wait.
  BleState state() const;
  // A copy of the manager's own receiver of the link state (it never marks a value seen, so a
  // copy made after a publish reports a change at its first wait).
  rt::Watch<BleState>::Receiver state_receiver() const;

  // Errors: "Failed to get BLE adapters: {}", "No BLE adapter found", and the scan's own.
  rt::Task<rt::Result<std::vector<DiscoveredDevice>>> scan() const;
  // Waits until the new connection task publishes connected. Errors: "No adapter. Scan first.",
  // the look-up's, "Connection aborted", "Connection failed", "State channel closed unexpectedly".
  rt::Task<rt::Status> connect(std::string address, std::string name) const;
  // Stops the connection task (if any) and publishes idle; never fails.
  rt::Task<void> disconnect() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> s_;
};

}  // namespace halvo::core
