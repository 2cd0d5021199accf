// The BlueZ central against the fake BlueZ service on a private bus.
#include <gtest/gtest.h>

#include <cstdlib>

#include "halvo/core/ble/measurement.hpp"
#include "halvo/platform/bluez/central.hpp"
#include "halvo/rt/rt.hpp"
#include "support/fake_bluez.hpp"

using namespace std::chrono_literals;
namespace ble = halvo::core::ble;
namespace rt = halvo::rt;
using halvo::core::format_address;
using halvo::platform::bluez::BluezOptions;
using halvo::platform::bluez::make_bluez_central;
using halvo::testing::FakeBluez;

namespace {

// Addresses passed to the fake in its device options and matched against formatted peripheral
// addresses.
const std::string SENSOR = "0C:8C:DC:1A:2B:3C";
const std::string NAMELESS = "11:22:33:44:55:66";
const std::string PLAIN = "22:33:44:55:66:77";

// Fake arguments for three devices; the expectations below show NAMELESS reporting no name and no
// RSSI, and PLAIN, with hr=0, listing no service UUID.
std::vector<std::string> three_devices() {
  return {"--device", "address=" + SENSOR + ",name=Chest Strap",
          "--device", "address=" + NAMELESS + ",rssi=none",
          "--device", "address=" + PLAIN + ",name=Lamp,hr=0"};
}

class BluezCentralTest : public ::testing::Test {
 protected:
  template <class T>
  T run(rt::Task<T> t) {
    // A bound for a call that hangs, met with room on a loaded machine.
    auto r = rt.block_on(rt::timeout(std::chrono::minutes(3), std::move(t)));
    if (!r) throw std::runtime_error("the call did not complete");
    return std::move(*r);
  }
  // Helpers throw rather than assert, since gtest's ASSERT macros only work in functions returning
  // void.
  ble::AdapterPtr first_adapter(ble::Central& c) {
    auto list = run(c.adapters());
    if (!list || list.value().empty()) throw std::runtime_error("no adapter");
    return list.value().front();
  }
  // The first adapter after a scan of this process (still running when `keep_scanning`).
  ble::AdapterPtr scanned_adapter(ble::Central& c, bool keep_scanning = false) {
    auto a = first_adapter(c);
    if (!run(a->start_scan()).ok()) throw std::runtime_error("the scan did not start");
    if (!keep_scanning && !run(a->stop_scan()).ok()) throw std::runtime_error("the scan did not stop");
    return a;
  }
  // Null when the listing fails or the address is not in it; callers check or dereference it.
  ble::PeripheralPtr known(ble::Adapter& a, const std::string& address) {
    auto list = run(a.peripherals());
    if (list)
      for (auto& p : list.value())
        if (format_address(p->address()) == address) return p;
    return nullptr;
  }

  rt::Runtime rt{rt::Runtime::manual()};
};

TEST_F(BluezCentralTest, AdapterListingReportsThePlatformsState) {
  struct Case {
    const char* what;
    bool bus;
    bool bluez;
    std::vector<std::string> args;
    // Matched as a substring of the error, not the whole text.
    std::string error_part;  // empty: success
    std::size_t adapters;
  };
  const std::vector<Case> cases{
      {"no system bus", false, false, {}, "Could not connect", 0},
      {"bus without BlueZ", true, false, {}, "org.freedesktop.DBus.Error.ServiceUnknown", 0},
      {"BlueZ without adapter", true, true, {"--adapters", "0"}, "", 0},
      {"BlueZ with adapter", true, true, {}, "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<FakeBluez> fake;
    if (c.bus) fake = std::make_unique<FakeBluez>(c.args, c.bluez);
    else setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/halvo-test-bus", 1);
    auto central = make_bluez_central();
    auto r = run(central->adapters());
    if (c.error_part.empty()) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(r.value().size(), c.adapters);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_NE(r.error().find(c.error_part), std::string::npos) << r.error();
    }
  }
}

TEST_F(BluezCentralTest, ScanRemembersWhatItFoundWithNameNeverAlias) {
  FakeBluez fake(three_devices());
  auto central = make_bluez_central();
  auto adapter = first_adapter(*central);

  auto before = run(adapter->peripherals());
  ASSERT_TRUE(before.ok()) << before.error();
  // Only discoveries of this process mark devices known, so the list is empty at first.
  EXPECT_TRUE(before.value().empty()) << "nothing is known before a scan of this process";

  ASSERT_TRUE(run(adapter->start_scan()).ok());
  auto list = run(adapter->peripherals());
  ASSERT_TRUE(list.ok()) << list.error();
  std::vector<std::string> addresses;
  for (auto& p : list.value()) addresses.push_back(format_address(p->address()));
  // The listing follows the order devices became known.
  EXPECT_EQ(addresses, (std::vector<std::string>{SENSOR, NAMELESS, PLAIN}));

  struct Expect {
    std::string address;
    std::optional<std::string> name;
    std::optional<std::int16_t> rssi;
    bool hr;
  };
  const auto hr = std::string(halvo::core::HEART_RATE_SERVICE_UUID);
  // The -55 readings are for devices given no rssi option; NAMELESS, with rssi=none, has none.
  for (const auto& e : std::vector<Expect>{{SENSOR, "Chest Strap", -55, true},
                                           {NAMELESS, std::nullopt, std::nullopt, true},
                                           {PLAIN, "Lamp", -55, false}}) {
    SCOPED_TRACE(e.address);
    auto props = run(known(*adapter, e.address)->properties());
    ASSERT_TRUE(props.ok() && props.value());
    EXPECT_EQ(props.value()->local_name, e.name);
    EXPECT_EQ(props.value()->rssi, e.rssi);
    EXPECT_EQ(props.value()->service_uuids, e.hr ? std::vector<std::string>{hr} : std::vector<std::string>{});
  }
  ASSERT_TRUE(run(adapter->stop_scan()).ok());

  // Out of the tree (as BlueZ does ~30 s after discovery) but still known, without RSSI.
  fake.vanish(SENSOR);
  // The record and its known flag survive, so the listing still has it; properties drop RSSI
  // because the device is not present.
  auto p = known(*adapter, SENSOR);
  ASSERT_NE(p, nullptr);
  auto props = run(p->properties());
  ASSERT_TRUE(props.ok() && props.value());
  EXPECT_EQ(props.value()->local_name, "Chest Strap");
  EXPECT_EQ(props.value()->rssi, std::nullopt);
}

TEST_F(BluezCentralTest, OverlappingScansShareOneDiscoverySession) {
  FakeBluez fake(three_devices());
  auto central = make_bluez_central();
  auto adapter = first_adapter(*central);
  ASSERT_TRUE(run(adapter->start_scan()).ok());
  ASSERT_TRUE(run(adapter->start_scan()).ok()) << "a second scan while one runs does not fail";
  ASSERT_TRUE(run(adapter->stop_scan()).ok());
  // Scans are counted: only the stop that ends the last one sends StopDiscovery, as the counts of
  // 1 below show.
  EXPECT_EQ(fake.calls()["StopDiscovery"], 0u) << "the other scan still runs";
  ASSERT_TRUE(run(adapter->stop_scan()).ok());
  EXPECT_EQ(fake.calls()["StartDiscovery"], 1u);
  EXPECT_EQ(fake.calls()["StopDiscovery"], 1u);

  // BlueZ answering InProgress (a discovery of this client already runs) is no failure either.
  fake.fail_next("StartDiscovery", "org.bluez.Error.InProgress", "Operation already in progress");
  auto in_progress = run(adapter->start_scan());
  EXPECT_TRUE(in_progress.ok()) << in_progress.error();
  // fail_next makes only the next call of that method fail with the given error name and message.
  fake.fail_next("StartDiscovery", "org.bluez.Error.NotReady", "Resource Not Ready");
  // (The injected InProgress opened no session in the fake, so this stop has nothing to end.)
  (void)run(adapter->stop_scan());
  auto r = run(adapter->start_scan());
  ASSERT_FALSE(r.ok());
  // Failures read "error name: message".
  EXPECT_EQ(r.error(), "org.bluez.Error.NotReady: Resource Not Ready");
}

TEST_F(BluezCentralTest, ConnectSubscribeAndReceiveUntilTheLinkDrops) {
  FakeBluez fake(three_devices());
  auto central = make_bluez_central();
  auto adapter = first_adapter(*central);
  ASSERT_TRUE(run(adapter->start_scan()).ok());
  ASSERT_TRUE(run(adapter->stop_scan()).ok());
  auto p = known(*adapter, SENSOR);
  ASSERT_NE(p, nullptr);

  ASSERT_TRUE(run(p->connect()).ok());
  ASSERT_TRUE(run(p->discover_services()).ok());
  std::vector<std::string> uuids;
  for (auto& c : p->characteristics()) uuids.push_back(c.uuid);
  // Characteristics come in path order across the device's services.
  EXPECT_EQ(uuids, (std::vector<std::string>{"00002a37-0000-1000-8000-00805f9b34fb",
                                             "00002a38-0000-1000-8000-00805f9b34fb",
                                             "00002a19-0000-1000-8000-00805f9b34fb"}));
  const auto hrm = p->characteristics().front();
  EXPECT_EQ(hrm.service_uuid, std::string(halvo::core::HEART_RATE_SERVICE_UUID));
  ASSERT_TRUE(run(p->subscribe(hrm)).ok());
  // A second StartNotify on a notifying characteristic must not fail the call.
  EXPECT_TRUE(run(p->subscribe(hrm)).ok()) << "re-subscribing a notifying characteristic succeeds";
  EXPECT_TRUE(fake.notifying(SENSOR));

  auto stream = run(p->notifications());
  ASSERT_TRUE(stream.ok());
  auto& rx = stream.value();
  // notify returns whether a value went out; without a UUID it goes to the first characteristic,
  // as the check of first->uuid shows.
  ASSERT_TRUE(fake.notify(SENSOR, {0x06, 72}));
  ASSERT_TRUE(fake.notify(SENSOR, {0x57}, "00002a19-0000-1000-8000-00805f9b34fb"));
  auto first = run(rx.recv());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->uuid, hrm.uuid);
  EXPECT_EQ(first->value, (std::vector<std::uint8_t>{0x06, 72}));
  auto second = run(rx.recv());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->uuid, "00002a19-0000-1000-8000-00805f9b34fb");

  fake.drop_link(SENSOR);
  // drop_link takes the link down, which closes every stream of the device, so recv yields
  // nothing.
  EXPECT_EQ(run(rx.recv()), std::nullopt) << "the stream ends with the link";
}

TEST_F(BluezCentralTest, ConnectFailuresCarryBluezErrorText) {
  FakeBluez fake(three_devices());
  auto central = make_bluez_central();
  auto adapter = first_adapter(*central);
  ASSERT_TRUE(run(adapter->start_scan()).ok());
  auto p = known(*adapter, SENSOR);
  fake.fail_next("Connect", "org.bluez.Error.Failed", "le-connection-abort-by-local");
  auto r = run(p->connect());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "org.bluez.Error.Failed: le-connection-abort-by-local");

  fake.fail_next("StartNotify", "org.bluez.Error.NotPermitted", "Notify not permitted");
  // The injected failure hits only the next StartNotify, so this connect goes through.
  ASSERT_TRUE(run(p->connect()).ok());
  ASSERT_TRUE(run(p->discover_services()).ok());
  auto s = run(p->subscribe(p->characteristics().front()));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "org.bluez.Error.NotPermitted: Notify not permitted");
}

TEST_F(BluezCentralTest, AConnectThatGivesUpDisconnectsTheDevice) {
  struct Case {
    const char* what;
    std::string device;  // extra device options
    bool hold_services;
    std::string error_part;
  };
  // Two ways to give up after Connect was sent: the fake holds back the services past
  // resolve_timeout, or Connect answers after 5000 ms against a 300 ms call timeout, the bus
  // call's own timeout error.
  const std::vector<Case> cases{
      {"services never resolve", "", true, "Timed out waiting for the services of " + SENSOR + " to be resolved"},
      {"Connect never answers", ",connect_ms=5000", false, "Timeout was reached"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeBluez fake({"--device", "address=" + SENSOR + ",name=Chest Strap" + c.device});
    BluezOptions o;
    o.resolve_timeout = 300ms;
    o.connect_call_timeout = 300ms;
    auto central = make_bluez_central(o);
    auto adapter = scanned_adapter(*central, true);
    auto p = known(*adapter, SENSOR);
    fake.hold_services(SENSOR, c.hold_services);
    auto r = run(p->connect());
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find(c.error_part), std::string::npos) << r.error();
    // Both paths go through give_up, so one Disconnect is sent each time.
    EXPECT_EQ(fake.calls()["Disconnect"], 1u) << "the half-made link is given back to BlueZ";
    // false from notify means no link is up.
    EXPECT_FALSE(fake.notify(SENSOR, {0x06, 70})) << "no link is left up";
  }
}

TEST_F(BluezCentralTest, ABusThatRestartsIsReopenedByTheNextCall) {
  FakeBluez fake(three_devices());
  auto central = make_bluez_central();
  auto adapter = scanned_adapter(*central);

  // With the bus down the call fails with some error text; the next call after start_bus reopens
  // it.
  fake.stop_bus();
  auto down = run(adapter->start_scan());
  ASSERT_FALSE(down.ok()) << "no bus, no scan";
  EXPECT_FALSE(down.error().empty());

  fake.start_bus();
  auto up = run(adapter->start_scan());
  ASSERT_TRUE(up.ok()) << up.error();
  // The known list outlives the bus restart.
  EXPECT_NE(known(*adapter, SENSOR), nullptr);
  auto again = run(central->adapters());
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(again.value().size(), 1u);
}

TEST_F(BluezCentralTest, ConnectFindsAVanishedDeviceAgainOnceItIsBack) {
  FakeBluez fake(three_devices());
  BluezOptions o;
  // A short window lets the first connect fail quickly with the device gone.
  o.rediscovery_window = 1s;
  auto central = make_bluez_central(o);
  auto adapter = scanned_adapter(*central);
  fake.vanish(SENSOR);
  auto p = known(*adapter, SENSOR);
  ASSERT_NE(p, nullptr);
  auto gone = run(p->connect());
  ASSERT_FALSE(gone.ok());
  // The timer's message uses the address, since the record has one.
  EXPECT_EQ(gone.error(), "Device " + SENSOR + " is out of range");

  fake.come_back(SENSOR);
  ASSERT_TRUE(run(p->connect()).ok()) << "a discovery of its own found it again";
  ASSERT_TRUE(run(p->discover_services()).ok());
  EXPECT_FALSE(p->characteristics().empty());
  // Three stops: one from scanned_adapter, one after the failed rediscovery, one after the
  // rediscovery that found the device.
  EXPECT_EQ(fake.calls()["StopDiscovery"], 3u) << "that discovery ended again";
}

// Both handles refer to the same device: the newer connect finds the link up and resolved, so it
// only takes ownership without a Connect call, and the older disconnect then sees another owner
// and leaves the link alone.
TEST_F(BluezCentralTest, AStaleHandleDoesNotDropTheLinkOfANewerOne) {
  FakeBluez fake(three_devices());
  auto central = make_bluez_central();
  auto adapter = first_adapter(*central);
  ASSERT_TRUE(run(adapter->start_scan()).ok());
  auto older = known(*adapter, SENSOR);
  ASSERT_TRUE(run(older->connect()).ok());
  auto newer = known(*adapter, SENSOR);
  ASSERT_TRUE(run(newer->connect()).ok());
  ASSERT_TRUE(run(newer->discover_services()).ok());
  ASSERT_TRUE(run(newer->subscribe(newer->characteristics().front())).ok());
  auto stream = run(newer->notifications());
  ASSERT_TRUE(stream.ok());

  EXPECT_TRUE(run(older->disconnect()).ok());
  ASSERT_TRUE(fake.notify(SENSOR, {0x00, 61}));
  auto n = run(stream.value().recv());
  ASSERT_TRUE(n);
  EXPECT_EQ(n->value, (std::vector<std::uint8_t>{0x00, 61}));
  // No Disconnect was sent for the stale handle.
  EXPECT_EQ(fake.calls()["Disconnect"], 0u);

  EXPECT_TRUE(run(newer->disconnect()).ok());
  // The owner's own disconnect sends it, and the link going down ends the stream.
  EXPECT_EQ(fake.calls()["Disconnect"], 1u);
  EXPECT_EQ(run(stream.value().recv()), std::nullopt);
}

}  // namespace
