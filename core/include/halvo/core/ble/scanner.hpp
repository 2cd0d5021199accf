#pragma once
// Scanning for advertising devices and finding a known peripheral by its address text.
#include <string>
#include <vector>

#include "halvo/core/ble/central.hpp"
#include "halvo/core/ble/state.hpp"

namespace halvo::core {

// What both callers of `scan_peripherals` pass.
inline constexpr rt::Duration SCAN_DURATION = std::chrono::seconds(3);

// Scans without a service filter for `duration`, then lists every known peripheral that has a
// local name or advertises the Heart Rate service, in the adapter's order. Errors:
// "Failed to start scan: {}", "Failed to get peripherals: {}".
rt::Task<rt::Result<std::vector<DiscoveredDevice>>> scan_peripherals(ble::AdapterPtr adapter, rt::Duration duration);

// The first known peripheral whose address text equals `address` byte for byte. Errors:
// "Failed to get peripherals: {}", "Device with address {} not found. Try scanning again."
rt::Task<rt::Result<ble::PeripheralPtr>> find_peripheral(ble::AdapterPtr adapter, std::string address);

}  // namespace halvo::core
