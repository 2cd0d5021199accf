// Scanning and look-up on the in-memory central in virtual time.
#include <gtest/gtest.h>

#include "ble_link_support.hpp"
#include "halvo/core/ble/scanner.hpp"

using namespace halvo;
using namespace halvo::core;
using namespace halvo::ble_link_test;

namespace {

// Each helper runs one entry point to completion on the manual runtime with block_on. Scans use a
// 3-second window, which is why an empty scan ends at 3.0 seconds of virtual time.
class ScannerTest : public LinkFixture {
 protected:
  rt::Result<std::vector<DiscoveredDevice>> scan() { return rt.block_on(scan_peripherals(adapter, 3s)); }
  rt::Result<ble::PeripheralPtr> find(const std::string& address) {
    return rt.block_on(find_peripheral(adapter, address));
  }
};

// A device is listed if it has a name or advertises Heart Rate, in the adapter's order. Devices
// whose properties are absent or fail to load are skipped without failing the scan or logging a
// line.
TEST_F(ScannerTest, ListsNamedAndHeartRateDevicesInAdapterOrder) {
  struct Device {
    std::string address;
    std::optional<std::string> name;
    bool hr;
    std::optional<std::int16_t> rssi;
  };
  // Fields are address, name, whether Heart Rate is advertised, and RSSI, passed in that order to
  // add_sensor.
  const std::vector<Device> devices{
      {"0C:8C:DC:1A:2B:3C", "Chest Strap", true, -60},
      {"11:22:33:44:55:66", std::nullopt, true, -70},   // nameless, Heart Rate: "Unknown Device"
      {"22:33:44:55:66:77", "Lamp", false, std::nullopt},  // named, no HR, no RSSI
      {"33:44:55:66:77:88", std::nullopt, false, -40},  // neither: not listed
  };
  for (const auto& d : devices) adapter->add_sensor(d.address, d.name, d.hr, d.rssi)->advertise(true);
  auto none = adapter->add_sensor("44:55:66:77:88:99", "No Properties");
  // With no properties there is nothing to judge, so this device gives no entry.
  none->set_properties(std::nullopt);
  none->advertise(true);
  auto failing = adapter->add_sensor("55:66:77:88:99:AA", "Unreadable");
  // The properties call fails only for this sensor; the other five still come through.
  failing->script().fail(Call::properties, "gone");
  failing->advertise(true);

  auto r = scan();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value(), (std::vector<DiscoveredDevice>{{"Chest Strap", "0C:8C:DC:1A:2B:3C", -60},
                                                      {"Unknown Device", "11:22:33:44:55:66", -70},
                                                      {"Lamp", "22:33:44:55:66:77", std::nullopt}}));
  // RSSI is printed as Some(n) or None. The count covers listed devices only: 3 of the 6
  // advertising.
  EXPECT_EQ(logs.texts(SCANNER_LOG_TARGET),
            (std::vector<std::string>{
                "Starting BLE scan on adapter...",
                "Found device: Chest Strap (0C:8C:DC:1A:2B:3C), RSSI: Some(-60), HR advertised: true",
                "Found device: Unknown Device (11:22:33:44:55:66), RSSI: Some(-70), HR advertised: true",
                "Found device: Lamp (22:33:44:55:66:77), RSSI: None, HR advertised: false",
                "Scan complete. Found 3 device(s).",
            }));
  EXPECT_TRUE(logs.contains(rt::LogLevel::debug, SCANNER_LOG_TARGET,
                            "Found device: Lamp (22:33:44:55:66:77), RSSI: None, HR advertised: false"));
  // The scan stops the adapter before it returns.
  EXPECT_FALSE(adapter->scanning());
}

// With nothing found the scan does not return early; it waits out the whole window.
TEST_F(ScannerTest, AnEmptyScanTakesTheFullDuration) {
  auto r = scan();
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r.value().empty());
  EXPECT_DOUBLE_EQ(now_s(), 3.0);
  EXPECT_TRUE(logs.contains(rt::LogLevel::info, SCANNER_LOG_TARGET, "Scan complete. Found 0 device(s)."));
}

// Each adapter call fails once in turn. A failed start returns at once, with no stop and no
// listing. A failed listing comes after the window and after one stop. A failed stop is not
// reported and the scan succeeds.
TEST_F(ScannerTest, FailuresOfTheAdapter) {
  struct Case {
    Call failing;
    std::string error;  // empty: the scan succeeds
    double elapsed;
    int stops;
  };
  const std::vector<Case> cases{
      {Call::start_scan, "Failed to start scan: adapter off", 0.0, 0},
      {Call::peripherals, "Failed to get peripherals: D-Bus gone", 3.0, 1},
      {Call::stop_scan, "", 3.0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // Each failure is scripted for one call, so later cases start clean. Time and call counts are
    // measured as changes from a baseline because the adapter and clock carry over between cases.
    adapter->script().fail(c.failing, c.failing == Call::start_scan ? "adapter off" : "D-Bus gone", 1);
    const double t0 = now_s();
    const int stops = adapter->script().calls(Call::stop_scan);
    const int lists = adapter->script().calls(Call::peripherals);
    auto r = scan();
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok());
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.error);
    }
    EXPECT_DOUBLE_EQ(now_s() - t0, c.elapsed);
    EXPECT_EQ(adapter->script().calls(Call::stop_scan) - stops, c.stops);
    EXPECT_EQ(adapter->script().calls(Call::peripherals) - lists, c.failing == Call::start_scan ? 0 : 1);
  }
}

// Adding a sensor does not make it findable; a scan does. After that it stays in the adapter's
// list even once it stops advertising.
TEST_F(ScannerTest, KnownPeripheralsStayListedAndFindableAfterTheyStopAdvertising) {
  auto s = adapter->add_sensor(STRAP, "Strap");
  EXPECT_EQ(find(STRAP).error(), "Device with address " + STRAP + " not found. Try scanning again.")
      << "nothing is known before a scan";
  s->advertise(true);
  ASSERT_TRUE(scan().ok());
  s->advertise(false);
  auto again = scan();
  ASSERT_TRUE(again.ok());
  ASSERT_EQ(again.value().size(), 1u);
  EXPECT_EQ(again.value()[0].address, STRAP);
  auto found = find(STRAP);
  ASSERT_TRUE(found.ok());
  // The look-up hands back the same sensor object, not a copy built from the scan.
  EXPECT_EQ(found.value().get(), s.get());
}

// Look-up matches the address text as given: a lowercase form or a leading space finds nothing.
TEST_F(ScannerTest, LookUpComparesTheAddressTextExactly) {
  known_sensor();
  struct Case {
    std::string address;
    bool found;
  };
  for (const auto& c : std::vector<Case>{{STRAP, true},
                                         {"0c:8c:dc:1a:2b:3c", false},
                                         {" 0C:8C:DC:1A:2B:3C", false},
                                         {OTHER, false}}) {
    SCOPED_TRACE(c.address);
    auto r = find(c.address);
    EXPECT_EQ(r.ok(), c.found);
    if (!c.found) {
      EXPECT_EQ(r.error(), "Device with address " + c.address + " not found. Try scanning again.");
    }
  }
  // A failed listing is reported with the same prefix the scan uses, not as "not found".
  adapter->script().fail(Call::peripherals, "bus closed", 1);
  EXPECT_EQ(find(STRAP).error(), "Failed to get peripherals: bus closed");
}

}  // namespace
