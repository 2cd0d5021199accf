/*
 * Scans for BLE peripherals and looks one up by address. scan_peripherals starts a scan, sleeps
 * for the given duration, reads the adapter's peripheral list, describes each entry and then stops
 * the scan. find_peripheral only reads the current list, without scanning, and matches formatted
 * address text exactly.
 */
#include "halvo/core/ble/scanner.hpp"

#include <algorithm>

#include "halvo/core/ble/measurement.hpp"
#include "halvo/rt/log.hpp"
#include "halvo/rt/deadline.hpp"

namespace halvo::core {
namespace {

constexpr std::string_view SCANNER_LOG_TARGET = "halvo_core::ble::scanner";

std::string rssi_text(const std::optional<std::int16_t>& rssi) {
  return rssi ? fmt::format("Some({})", *rssi) : std::string("None");
}

// The listed form of one peripheral, or nullopt when it is skipped.
rt::Task<std::optional<DiscoveredDevice>> describe(ble::PeripheralPtr p) {
  // A peripheral is skipped if its properties can't be read or are absent. A nameless one is kept
  // only when it advertises the heart rate service, and it is listed as UNKNOWN_DEVICE_NAME.
  auto props = co_await p->properties();
  if (!props || !props.value()) co_return std::nullopt;
  const ble::PeripheralProperties& pr = *props.value();
  const bool hr = std::find(pr.service_uuids.begin(), pr.service_uuids.end(), HEART_RATE_SERVICE_UUID) !=
                  pr.service_uuids.end();
  std::string name;
  if (pr.local_name) name = *pr.local_name;
  else if (hr) name = std::string(UNKNOWN_DEVICE_NAME);
  else co_return std::nullopt;
  DiscoveredDevice d{std::move(name), format_address(p->address()), pr.rssi};
  rt::log_debug(SCANNER_LOG_TARGET, "Found device: {} ({}), RSSI: {}, HR advertised: {}", d.name, d.address, rssi_text(d.rssi),
                hr);
  co_return d;
}

}  // namespace

rt::Task<rt::Result<std::vector<DiscoveredDevice>>> scan_peripherals(ble::AdapterPtr adapter, rt::Duration duration) {
  rt::log_info(SCANNER_LOG_TARGET, "Starting BLE scan on adapter...");
  // When starting fails, no stop_scan is sent.
  if (auto started = co_await adapter->start_scan(); !started)
    co_return rt::fail(fmt::format("Failed to start scan: {}", started.error()));
  co_await rt::sleep(duration);
  auto list = co_await adapter->peripherals();
  if (!list) {
    (void)co_await adapter->stop_scan();
    co_return rt::fail(fmt::format("Failed to get peripherals: {}", list.error()));
  }
  std::vector<DiscoveredDevice> found;
  // Each peripheral is described in turn, and the scan keeps running until all of them are done.
  for (auto& p : list.value())
    if (auto d = co_await describe(p)) found.push_back(std::move(*d));
  (void)co_await adapter->stop_scan();
  rt::log_info(SCANNER_LOG_TARGET, "Scan complete. Found {} device(s).", found.size());
  co_return found;
}

rt::Task<rt::Result<ble::PeripheralPtr>> find_peripheral(ble::AdapterPtr adapter, std::string address) {
  auto list = co_await adapter->peripherals();
  if (!list) co_return rt::fail(fmt::format("Failed to get peripherals: {}", list.error()));
  for (auto& p : list.value())
    if (format_address(p->address()) == address) co_return p;
  co_return rt::fail(fmt::format("Device with address {} not found. Try scanning again.", address));
}

}  // namespace halvo::core
