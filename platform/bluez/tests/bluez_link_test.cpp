// The link manager over the real BlueZ backend and the fake BlueZ service, in virtual time:
// D-Bus calls in flight hold the virtual clock, so 10 s of silence cost no real time.
#include <gtest/gtest.h>

#include "halvo/core/ble/manager.hpp"
#include "halvo/platform/bluez/central.hpp"
#include "halvo/rt/rt.hpp"
#include "halvo/rt/testing.hpp"
#include "support/fake_bluez.hpp"

using namespace std::chrono_literals;
using namespace halvo;
using namespace halvo::core;
using halvo::testing::FakeBluez;

namespace {

const std::string SENSOR = "0C:8C:DC:1A:2B:3C";
constexpr std::string_view CONN = "halvo_core::ble::connection";

platform::bluez::BluezOptions quick_rediscovery() {
  platform::bluez::BluezOptions o;
  o.rediscovery_window = 1s;
  return o;
}

class BluezLinkTest : public ::testing::Test {
 protected:
  BluezLinkTest()
      : BluezLinkTest({"--device", "address=" + SENSOR + ",name=Chest Strap", "--device",
                       "address=11:22:33:44:55:66,rssi=none", "--device", "address=22:33:44:55:66:77,name=Lamp,hr=0",
                       "--device", "address=33:44:55:66:77:88,hr=0"}) {}
  explicit BluezLinkTest(std::vector<std::string> devices)
      : fake(std::move(devices)), manager(platform::bluez::make_bluez_central(quick_rediscovery())) {}

  void TearDown() override {
    rt.block_on(manager.disconnect());
    rt.advance(30s);
  }
  // A bound for a hang, met with room on a loaded machine.
  bool wait_for(const std::function<bool()>& pred) { return rt.run_until(pred, std::chrono::minutes(3)); }
  bool logged(std::string_view text) const {
    auto t = logs.texts(CONN);
    return std::find(t.begin(), t.end(), text) != t.end();
  }
  // Scans, connects to the sensor and waits for the first measurement.
  void connect_and_stream(rt::Broadcast<HrMeasurement>::Receiver& hr) {
    ASSERT_TRUE(rt.block_on(manager.scan()).ok());
    auto c = rt.block_on(manager.connect(SENSOR, "Chest Strap"));
    ASSERT_TRUE(c.ok()) << c.error();
    ASSERT_TRUE(fake.notify(SENSOR, {0x06, 71}));
    ASSERT_TRUE(wait_for([&] { return received(hr) > 0; }));
  }
  std::size_t received(rt::Broadcast<HrMeasurement>::Receiver& hr) {
    for (auto r = hr.try_recv(); r.ok(); r = hr.try_recv()) got.push_back(*r.item);
    return got.size();
  }

  rt::VirtualTime vt;
  rt::Runtime rt{rt::Runtime::manual()};
  rt::LogCapture logs;
  FakeBluez fake;
  BleManager manager;
  std::vector<HrMeasurement> got;
};

TEST_F(BluezLinkTest, ScanListsNamedAndHeartRateDevices) {
  auto r = rt.block_on(manager.scan());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value(), (std::vector<DiscoveredDevice>{{"Chest Strap", SENSOR, -55},
                                                      {"Unknown Device", "11:22:33:44:55:66", std::nullopt},
                                                      {"Lamp", "22:33:44:55:66:77", -55}}));
  EXPECT_EQ(manager.state(), BleState::idle());
  EXPECT_EQ(fake.calls()["StopDiscovery"], 1u);
}

TEST_F(BluezLinkTest, ConnectAndReceiveMeasurements) {
  auto hr = manager.subscribe_hr();
  connect_and_stream(hr);
  EXPECT_EQ(manager.state(), BleState::connected("Chest Strap", SENSOR));
  ASSERT_TRUE(fake.notify(SENSOR, {0x16, 80, 0x00, 0x04}));
  ASSERT_TRUE(wait_for([&] { return received(hr) == 2; }));
  EXPECT_EQ(got[0].bpm, 71);
  EXPECT_TRUE(got[0].sensor_contact);
  EXPECT_EQ(got[1].bpm, 80);
  EXPECT_EQ(got[1].rr_intervals, std::optional<RrIntervals>(RrIntervals{1000.0}));
}

TEST_F(BluezLinkTest, ASilentSensorTriggersTheReconnectPath) {
  auto hr = manager.subscribe_hr();
  connect_and_stream(hr);
  rt.advance(10s);
  EXPECT_TRUE(logged("No HR data for 10s — assuming device lost"));
  EXPECT_EQ(manager.state().status, BleStatus::reconnecting);
  rt.advance(5s);
  // Still connected and notifying in BlueZ: connect and StartNotify count as success.
  EXPECT_TRUE(logged("Reconnected, waiting for HR data...")) << ::testing::PrintToString(logs.texts(CONN));
  ASSERT_TRUE(fake.notify(SENSOR, {0x06, 77}));
  ASSERT_TRUE(wait_for([&] { return received(hr) == 2; }));
  EXPECT_EQ(manager.state(), BleState::connected("Chest Strap", SENSOR));
}

TEST_F(BluezLinkTest, AVanishedSensorIsFoundAgainWhenItReturns) {
  auto hr = manager.subscribe_hr();
  connect_and_stream(hr);
  fake.vanish(SENSOR);
  ASSERT_TRUE(wait_for([&] { return manager.state().status == BleStatus::reconnecting; }));
  EXPECT_TRUE(logged("Notification stream ended"));
  rt.advance(5s);
  EXPECT_TRUE(logged("Reconnect failed: Device " + SENSOR + " is out of range"));

  fake.come_back(SENSOR);
  rt.advance(15s);  // ten seconds of listening, the pause, and an attempt that finds it
  EXPECT_TRUE(logged("Reconnected, waiting for HR data...")) << ::testing::PrintToString(logs.texts(CONN));
  ASSERT_TRUE(fake.notify(SENSOR, {0x06, 68}));
  ASSERT_TRUE(wait_for([&] { return received(hr) == 2; }));
  EXPECT_EQ(manager.state(), BleState::connected("Chest Strap", SENSOR));
}

TEST_F(BluezLinkTest, UserDisconnectDropsTheLink) {
  auto hr = manager.subscribe_hr();
  connect_and_stream(hr);
  rt.block_on(manager.disconnect());
  ASSERT_TRUE(wait_for([&] { return fake.calls()["Disconnect"] == 1; }));
  EXPECT_EQ(manager.state(), BleState::idle());
  EXPECT_FALSE(fake.notify(SENSOR, {0x06, 70})) << "the fake no longer has a link";
}

TEST_F(BluezLinkTest, AfterTheBusDaemonRestartsScanAndLinkWorkAgain) {
  auto hr = manager.subscribe_hr();
  connect_and_stream(hr);
  fake.stop_bus();
  ASSERT_TRUE(wait_for([&] { return manager.state().status == BleStatus::reconnecting; }));
  fake.start_bus();

  auto scan = rt.block_on(manager.scan());
  ASSERT_TRUE(scan.ok()) << scan.error();
  EXPECT_EQ(scan.value().front(), (DiscoveredDevice{"Chest Strap", SENSOR, -55}));
  // The connection task finds the sensor again over the new connection.
  rt.advance(5s);
  ASSERT_TRUE(logged("Reconnected, waiting for HR data...")) << ::testing::PrintToString(logs.texts(CONN));
  ASSERT_TRUE(fake.notify(SENSOR, {0x06, 74}));
  ASSERT_TRUE(wait_for([&] { return received(hr) == 2; }));
  EXPECT_EQ(manager.state(), BleState::connected("Chest Strap", SENSOR));
}

// A sensor whose Connect and Disconnect take a while, as over the air: an old link's Disconnect
// still on its way meets the next connect. The calls come from one coroutine, as quick commands
// from the interface do, so nothing waits for the old link between them.
class SlowLinkTest : public BluezLinkTest {
 protected:
  SlowLinkTest() : BluezLinkTest({"--device", "address=" + SENSOR + ",name=Chest Strap,connect_ms=20,disconnect_ms=40"}) {}

  static rt::Task<rt::Status> disconnect_then_connect(BleManager m) {
    co_await m.disconnect();
    co_return co_await m.connect(SENSOR, "Chest Strap");
  }
  static rt::Task<std::vector<std::string>> cycles(BleManager m, int n) {
    std::vector<std::string> answers;
    for (int i = 0; i < n; ++i) {
      auto r = co_await m.connect(SENSOR, "Chest Strap");
      answers.push_back(r ? "ok" : r.error());
      co_await m.disconnect();
    }
    co_return answers;
  }
  // Lets the link settle: the old task's teardown and the fake's delayed replies are over.
  void settle() {
    for (int i = 0; i < 5; ++i) rt.advance(100ms);
  }
};

TEST_F(SlowLinkTest, ConnectRightAfterADisconnectAnswersWhatTheLinkBecomes) {
  auto hr = manager.subscribe_hr();
  ASSERT_TRUE(rt.block_on(manager.scan()).ok());
  ASSERT_TRUE(rt.block_on(manager.connect(SENSOR, "Chest Strap")).ok());
  for (int i = 0; i < 25; ++i) {
    SCOPED_TRACE(i);
    auto r = rt.block_on(disconnect_then_connect(manager));
    settle();
    EXPECT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(manager.state(), BleState::connected("Chest Strap", SENSOR)) << "the answer matches the link";
    // And BlueZ agrees: the link is up and subscribed.
    const std::size_t before = received(hr);
    EXPECT_TRUE(fake.notify(SENSOR, {0x06, 70}));
    EXPECT_TRUE(wait_for([&] { return received(hr) > before; }));
  }
}

TEST_F(SlowLinkTest, QuickConnectThenDisconnectCyclesNeverFail) {
  ASSERT_TRUE(rt.block_on(manager.scan()).ok());
  const auto answers = rt.block_on(cycles(manager, 25));
  EXPECT_EQ(answers, std::vector<std::string>(25, "ok"));
  settle();
  EXPECT_EQ(manager.state(), BleState::idle());
  EXPECT_EQ(fake.calls()["Disconnect"], 25u);
  EXPECT_FALSE(fake.notify(SENSOR, {0x06, 70})) << "no link is left up";
}

}  // namespace
