#pragma once
// Shared fixture of the link tests: virtual time, a manual runtime, captured logs and an
// in-memory central with one adapter.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "halvo/core/ble/central.hpp"
#include "halvo/core/ble/state.hpp"
#include "halvo/platform/testing/central.hpp"
#include "halvo/rt/rt.hpp"
#include "halvo/rt/testing.hpp"

namespace halvo::ble_link_test {

using namespace std::chrono_literals;
using platform::testing::Call;
using platform::testing::MemoryAdapter;
using platform::testing::MemoryCentral;
using platform::testing::MemorySensor;

inline const std::string STRAP = "0C:8C:DC:1A:2B:3C";
inline const std::string OTHER = "A1:B2:C3:D4:E5:F6";
inline constexpr std::string_view CONNECTION_LOG_TARGET = "halvo_core::ble::connection";
inline constexpr std::string_view SCANNER_LOG_TARGET = "halvo_core::ble::scanner";
inline constexpr std::string_view BLE_MANAGER_LOG_TARGET = "halvo_core::ble::manager";

class LinkFixture : public ::testing::Test {
 protected:
  LinkFixture() : central(std::make_shared<MemoryCentral>()), adapter(central->add_adapter()) {}

  // A sensor that advertises and is already known to the adapter (as after a scan).
  std::shared_ptr<MemorySensor> known_sensor(const std::string& address = STRAP,
                                             std::vector<core::ble::Characteristic> profile =
                                                 MemorySensor::heart_rate_profile()) {
    auto s = adapter->add_sensor(address, "Strap", true, -60, std::move(profile));
    s->advertise(true);
    (void)rt.block_on(adapter->start_scan());
    (void)rt.block_on(adapter->stop_scan());
    return s;
  }

  // Seconds of virtual time since the fixture started.
  double now_s() const { return rt::secs_f64(rt::mono_now() - start); }

  rt::VirtualTime vt;
  rt::Runtime rt{rt::Runtime::manual()};
  rt::LogCapture logs;
  std::shared_ptr<MemoryCentral> central;
  std::shared_ptr<MemoryAdapter> adapter;
  rt::Instant start = rt::mono_now();
};

}  // namespace halvo::ble_link_test
