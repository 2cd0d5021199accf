// The Bluetooth commands against the real link manager on the in-memory central, with the
// usage events they send.
#include <gtest/gtest.h>

#include "commands_fixture.hpp"

namespace halvo::desktop::testing {
namespace {

using platform::testing::Call;

// Expected usage event of a failed connect, carrying the failure label as failure_reason.
Tracked failed(const char* reason) { return {"ble_connect_failed", Value{{"failure_reason", reason}}}; }
// Expected usage event of a successful connect, carrying the kind derived from the given name as
// device_type.
Tracked ok(const char* kind) { return {"ble_connect_ok", Value{{"device_type", kind}}}; }
// Expected scan event, whose properties are an empty object.
Tracked scan_started() { return {"ble_scan_started", Value::object()}; }

// Initialises telemetry, then SetUp drains the init events, so each test's tracked() returns only
// the events its own calls sent.
class BluetoothCommands : public CommandsFixture {
 protected:
  BluetoothCommands() { init_telemetry(); }
  void SetUp() override { tracked(); }  // the first-launch events of the init
};

class NoAdapter : public CommandsFixture {
 protected:
  // Built with the fixture's flag set to false, under which a scan answers "No BLE adapter found".
  NoAdapter() : CommandsFixture(false) { init_telemetry(); }
};

TEST_F(NoAdapter, ScanIsTrackedFirstThenFailsAndConnectNeedsAScan) {
  // Drains the init events here, since this fixture has no SetUp that does it.
  tracked();
  EXPECT_EQ(call("scan_devices"), error("No BLE adapter found"));
  // The scan is tracked although it failed: tracking comes before the scan itself.
  EXPECT_EQ(tracked(), std::vector<Tracked>{scan_started()});
  EXPECT_EQ(call("connect_device", R"({"address":"0C:8C:DC:1A:2B:3C","name":"Polar H10"})"),
            error("No adapter. Scan first."));
  // With no adapter kept from a scan, the connect fails with the no_adapter label and the state
  // stays idle.
  EXPECT_EQ(tracked(), std::vector<Tracked>{failed("no_adapter")});
  EXPECT_EQ(ble->state(), core::BleState::idle());
}

TEST_F(BluetoothCommands, ScanAnswersTheDevicesInTheirOrderAndIsTrackedEachTime) {
  sensor();
  // A sensor with no name and no signal strength: it answers as "Unknown Device" with rssi null,
  // after the first sensor, in the order they were added.
  adapter->add_sensor("A1:B2:C3:D4:E5:F6", std::nullopt, true, std::nullopt)->advertise(true);
  const Reply expected = ok_json(R"([{"name":"Polar H10 8A2B","address":"0C:8C:DC:1A:2B:3C","rssi":-60},)"
                                 R"({"name":"Unknown Device","address":"A1:B2:C3:D4:E5:F6","rssi":null}])");
  EXPECT_EQ(call("scan_devices"), expected);
  EXPECT_EQ(call("scan_devices"), expected);
  EXPECT_EQ(tracked(), (std::vector<Tracked>{scan_started(), scan_started()}));

  // Only the next start_scan fails; the failed scan is still tracked once.
  adapter->script().fail(Call::start_scan, "adapter off", 1);
  EXPECT_EQ(call("scan_devices"), error("Failed to start scan: adapter off"));
  EXPECT_EQ(tracked(), std::vector<Tracked>{scan_started()});
}

TEST_F(BluetoothCommands, TwoScansMadeBackToBackBothRunAndAnswerEachOnItsOwn) {
  sensor();
  // start returns a reply slot that stays empty until the command finishes.
  auto first = start("scan_devices");
  auto second = start("scan_devices");
  EXPECT_FALSE(*first);
  EXPECT_FALSE(*second);
  // Answers while both scans are still pending, showing the scanning state.
  EXPECT_EQ(call("get_ble_state"),
            ok_json(R"({"status":"scanning","deviceName":null,"address":null,"reconnectingSecs":null})"))
      << "the state query waits for no scan";
  // Seven seconds lets both scans finish; each answers the same list on its own.
  rt.advance(7s);
  ASSERT_TRUE(*first);
  ASSERT_TRUE(*second);
  EXPECT_EQ(**first, **second);
  EXPECT_TRUE((*first)->ok());
  EXPECT_EQ(tracked(), (std::vector<Tracked>{scan_started(), scan_started()}));
}

TEST_F(BluetoothCommands, WithUsageEventsOffNothingIsQueuedAndTheScanRuns) {
  sensor();
  // With consent off no event is queued, yet scan and connect still run.
  EXPECT_EQ(call("telemetry_set_consent", R"({"optIn":false})"), Reply::null());
  EXPECT_TRUE(call("scan_devices").ok());
  ASSERT_TRUE(call("connect_device", R"({"address":"0C:8C:DC:1A:2B:3C","name":"Polar H10"})").ok());
  EXPECT_EQ(tracked(), std::vector<Tracked>{});
}

TEST_F(BluetoothCommands, ConnectTracksTheKindOfTheNameItWasGiven) {
  struct Case {
    std::string name;
    const char* kind;
  };
  const std::vector<Case> cases = {
      {"Polar H10 8A2B", "chest_strap"}, {"Apple Watch", "smartwatch"}, {"Garmin HRM-Dual", "chest_strap"},
      {"Unknown Device", "unknown"},     {"", "unknown"},              {"Mi Smart Band 8", "smartwatch"},
  };
  // The sensor advertises another name; the state and the kind follow the name the call gives.
  sensor(STRAP, "Advertised Name");
  ASSERT_TRUE(call("scan_devices").ok());
  tracked();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Value payload = {{"address", STRAP}, {"name", c.name}};
    EXPECT_EQ(call("connect_device", payload), Reply::null());
    EXPECT_EQ(ble->state(), core::BleState::connected(c.name, STRAP)) << "the name given, not the advertised one";
    EXPECT_EQ(tracked(), std::vector<Tracked>{ok(c.kind)});
    // Disconnecting each time lets the next case connect from idle.
    EXPECT_EQ(call("disconnect_device"), Reply::null());
  }
}

TEST_F(BluetoothCommands, ConnectFailuresAnswerTheManagersTextAndTrackItsLabel) {
  auto s = sensor();
  ASSERT_TRUE(call("scan_devices").ok());
  tracked();

  // The address is compared as written: another letter case is another address.
  EXPECT_EQ(call("connect_device", R"({"address":"0c:8c:dc:1a:2b:3c","name":"Polar H10"})"),
            error("Device with address 0c:8c:dc:1a:2b:3c not found. Try scanning again."));
  EXPECT_EQ(tracked(), std::vector<Tracked>{failed("device_not_found")});

  // A peripherals failure answers the manager's text and is tracked with the label unknown.
  adapter->script().fail(Call::peripherals, "org.bluez.Error.Failed: no peripherals here", 1);
  EXPECT_EQ(call("connect_device", R"({"address":"0C:8C:DC:1A:2B:3C","name":"Polar H10"})"),
            error("Failed to get peripherals: org.bluez.Error.Failed: no peripherals here"));
  EXPECT_EQ(tracked(), std::vector<Tracked>{failed("unknown")});

  // One failed connect answers the generic "Connection failed", hiding the underlying message.
  s->script().fail(Call::connect, "timeout", 1);
  EXPECT_EQ(call("connect_device", R"({"address":"0C:8C:DC:1A:2B:3C","name":"Polar H10"})"),
            error("Connection failed"));
  EXPECT_EQ(tracked(), std::vector<Tracked>{failed("connection_failed")});

  // A disconnect while a connect waits answers at once and aborts that connect.
  s->script().delay(Call::connect, 2s);
  auto pending = start("connect_device", R"({"address":"0C:8C:DC:1A:2B:3C","name":"Polar H10"})");
  ASSERT_FALSE(*pending);
  EXPECT_EQ(call("disconnect_device"), Reply::null());
  // The drain lets the aborted connect answer its error and be tracked.
  rt.run_until_idle();
  ASSERT_TRUE(*pending);
  EXPECT_EQ(**pending, error("Connection aborted"));
  EXPECT_EQ(tracked(), std::vector<Tracked>{failed("aborted")});
  EXPECT_EQ(ble->state(), core::BleState::idle());
}

TEST_F(BluetoothCommands, DisconnectWhileIdlePublishesIdleAgain) {
  // Taken before the call, so the idle publish shows as a change even though the state was idle
  // already.
  auto rx = ble->state_receiver();
  EXPECT_EQ(call("disconnect_device"), Reply::null());
  EXPECT_TRUE(rx.has_changed());
  EXPECT_EQ(ble->state(), core::BleState::idle());
  EXPECT_TRUE(logs.contains(rt::LogLevel::info, "halvo_core::ble::manager", "BLE disconnected (user-initiated)"));
  EXPECT_EQ(tracked(), std::vector<Tracked>{}) << "no usage event";
}

TEST_F(BluetoothCommands, LinkStateCountsTheOutageAtEachCall) {
  const char* idle = R"({"status":"idle","deviceName":null,"address":null,"reconnectingSecs":null})";
  EXPECT_EQ(call("get_ble_state"), ok_json(idle));
  EXPECT_EQ(call("get_monitor_state"),
            ok_json(std::string(R"({"ble":)") + idle + R"(,"vitals":null,"session":{"running":false,"elapsedSecs":0.0}})"));

  auto s = sensor();
  ASSERT_TRUE(call("scan_devices").ok());
  ASSERT_EQ(call("connect_device", R"({"address":"0C:8C:DC:1A:2B:3C","name":"Polar H10"})"), Reply::null());
  EXPECT_EQ(call("get_ble_state"),
            ok_json(R"({"status":"connected","deviceName":"Polar H10","address":"0C:8C:DC:1A:2B:3C","reconnectingSecs":null})"));

  // No count: every reconnect attempt fails, so the link stays in reconnecting.
  s->script().fail(Call::connect, "out of range");
  s->drop_link();
  rt.run_until_idle();
  ASSERT_EQ(ble->state().status, core::BleStatus::reconnecting);
  auto secs = [](const Reply& r) { return Value::parse(r.text()).at("reconnectingSecs").get<double>(); };
  auto monitor_secs = [](const Reply& r) { return Value::parse(r.text()).at("ble").at("reconnectingSecs").get<double>(); };
  const double first = secs(call("get_ble_state"));
  const double monitor_first = monitor_secs(call("get_monitor_state"));
  // After 1.5 s, get_ble_state counts the outage anew while the monitor answers its last published
  // copy.
  rt::VirtualTime::advance_clock(1500ms);
  const double second = secs(call("get_ble_state"));
  EXPECT_NEAR(second - first, 1.5, 1e-6) << "counted at the call";
  EXPECT_EQ(monitor_secs(call("get_monitor_state")), monitor_first) << "as the monitor last published it";
}

}  // namespace
}  // namespace halvo::desktop::testing
