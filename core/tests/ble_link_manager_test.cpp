// The link manager on the in-memory central in virtual time.
#include <gtest/gtest.h>

#include "ble_link_support.hpp"
#include "halvo/core/ble/manager.hpp"

using namespace halvo;
using namespace halvo::core;
using namespace halvo::ble_link_test;

namespace {

using S = BleStatus;

class ManagerTest : public LinkFixture {
 protected:
  ManagerTest() : manager(central) {}

  // Records every link state the channel delivers (values published with no suspension in
  // between may collapse into the last, as for every reader of a latest-value channel).
  void record() {
    rt.spawn([](rt::Watch<BleState>::Receiver rx, std::vector<BleStatus>& out) -> rt::Task<void> {
      while (co_await rx.changed()) out.push_back(rx.borrow().status);
    }(manager.state_receiver(), seen));
    rt.run_until_idle();
    seen.clear();  // a fresh copy first reports the state already published
  }
  rt::Result<std::vector<DiscoveredDevice>> scan() { return rt.block_on(manager.scan()); }
  // Starts a connect and lets it run as far as it gets without time passing.
  void begin_connect(const std::string& address, std::optional<rt::Status>& out) {
    rt.spawn([](BleManager m, std::string a, std::optional<rt::Status>& o) -> rt::Task<void> {
      o.emplace(co_await m.connect(a, "Strap"));
    }(manager, address, out));
    rt.run_until_idle();
  }
  rt::Status connect(const std::string& address) {
    std::optional<rt::Status> out;
    begin_connect(address, out);
    if (!out) throw std::runtime_error("connect still waits");
    return std::move(*out);
  }
  std::shared_ptr<MemorySensor> advertising(const std::string& address = STRAP) {
    auto s = adapter->add_sensor(address, "Strap");
    s->advertise(true);
    return s;
  }
  // Connection tasks must not outlive this runtime (their timers are process-wide).
  void TearDown() override {
    rt.block_on(manager.disconnect());
    rt.advance(30s);
  }

  BleManager manager;
  std::vector<BleStatus> seen;
};

TEST_F(ManagerTest, AFreshManagerIsIdleAndConnectNeedsAScanFirst) {
  EXPECT_EQ(manager.state(), BleState::idle());
  auto rx = manager.state_receiver();
  EXPECT_EQ(connect(STRAP).error(), "No adapter. Scan first.");
  EXPECT_FALSE(rx.has_changed()) << "nothing was published";
}

TEST_F(ManagerTest, AdapterProblemsLeaveTheStateAlone) {
  struct Case {
    bool fail_listing;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{{true, "Failed to get BLE adapters: org.freedesktop.DBus.Error.ServiceUnknown"},
                                         {false, "No BLE adapter found"}}) {
    SCOPED_TRACE(c.error);
    auto bare = std::make_shared<MemoryCentral>();
    if (c.fail_listing) bare->script().fail(Call::adapters, "org.freedesktop.DBus.Error.ServiceUnknown");
    BleManager m(bare);
    auto rx = m.state_receiver();
    auto r = rt.block_on(m.scan());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
    EXPECT_FALSE(rx.has_changed()) << "scanning is never published";
  }
}

TEST_F(ManagerTest, ScanPublishesScanningThenIdleAndKeepsItsAdapter) {
  advertising();
  record();
  auto r = scan();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), (std::vector<DiscoveredDevice>{{"Strap", STRAP, -60}}));
  EXPECT_EQ(seen, (std::vector<S>{S::scanning, S::idle}));
  ASSERT_TRUE(scan().ok());
  EXPECT_EQ(central->script().calls(Call::adapters), 1) << "the second scan reuses the adapter";

  adapter->script().fail(Call::start_scan, "adapter off", 1);
  seen.clear();
  EXPECT_EQ(scan().error(), "Failed to start scan: adapter off");
  EXPECT_EQ(seen, (std::vector<S>{S::idle})) << "a failed scan still ends idle";
}

TEST_F(ManagerTest, ConnectSucceedsAtTheFirstConnectedAndMeasurementsFlow) {
  auto s = advertising();
  ASSERT_TRUE(scan().ok());
  auto hr = manager.subscribe_hr();
  record();
  ASSERT_TRUE(connect(STRAP).ok());
  EXPECT_EQ(manager.state(), BleState::connected("Strap", STRAP));
  s->notify_bpm(64);
  rt.run_until_idle();
  auto m = hr.try_recv();
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m.item->bpm, 64);

  s->drop_link();
  rt.run_until_idle();
  EXPECT_EQ(manager.state().status, S::reconnecting) << "a later loss shows only in the link state";
}

TEST_F(ManagerTest, ConnectOutcomes) {
  struct Case {
    const char* what;
    std::optional<Call> failing;
    std::string error;
  };
  const std::vector<Case> cases{
      {"first connection fails", Call::connect, "Connection failed"},
      {"unknown address", std::nullopt, "Device with address A1:B2:C3:D4:E5:F6 not found. Try scanning again."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto s = advertising();
    ASSERT_TRUE(scan().ok());
    if (c.failing) s->script().fail(*c.failing, "timeout");
    adapter->script().delay(Call::peripherals, 1s);  // lets "connecting" be seen on its own
    seen.clear();
    record();
    std::optional<rt::Status> out;
    begin_connect(c.failing ? STRAP : OTHER, out);
    rt.advance(1s);
    adapter->script().delay(Call::peripherals, 0s);
    ASSERT_TRUE(out);
    ASSERT_FALSE(out->ok());
    EXPECT_EQ(out->error(), c.error);
    EXPECT_EQ(seen.front(), S::connecting);
    // A failed look-up publishes idle again rather than leaving connecting up.
    EXPECT_EQ(manager.state().status, c.failing ? S::connection_lost : S::idle);
    s->vanish();
  }
}

TEST_F(ManagerTest, DisconnectWithoutALinkPublishesIdleAndLogs) {
  auto rx = manager.state_receiver();
  rt.block_on(manager.disconnect());
  EXPECT_TRUE(rx.has_changed());
  EXPECT_EQ(manager.state(), BleState::idle());
  EXPECT_TRUE(logs.contains(rt::LogLevel::info, BLE_MANAGER_LOG_TARGET, "BLE disconnected (user-initiated)"));
}

TEST_F(ManagerTest, DisconnectDuringTheFirstConnectionAbortsWithoutConnected) {
  auto s = advertising();
  ASSERT_TRUE(scan().ok());
  s->script().delay(Call::connect, 2s);
  record();
  std::optional<rt::Status> out;
  begin_connect(STRAP, out);
  rt.block_on(manager.disconnect());
  ASSERT_TRUE(out);
  EXPECT_EQ(out->error(), "Connection aborted");
  rt.advance(3s);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), S::connected), 0);
  EXPECT_EQ(manager.state(), BleState::idle());
  EXPECT_EQ(s->script().calls(Call::disconnect), 1);
}

TEST_F(ManagerTest, MeasurementsSentBeforeSubscribingAreNotSeen) {
  auto s = advertising();
  ASSERT_TRUE(scan().ok());
  ASSERT_TRUE(connect(STRAP).ok());
  s->notify_bpm(60);
  s->notify_bpm(61);
  rt.run_until_idle();
  auto hr = manager.subscribe_hr();
  s->notify_bpm(62);
  rt.run_until_idle();
  auto m = hr.try_recv();
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m.item->bpm, 62);
  EXPECT_EQ(hr.try_recv().kind, rt::Recv<HrMeasurement>::empty);
}

TEST_F(ManagerTest, AScanDuringALiveLinkEndsWithTheLinksState) {
  auto s = advertising();
  ASSERT_TRUE(scan().ok());
  ASSERT_TRUE(connect(STRAP).ok());
  auto hr = manager.subscribe_hr();
  record();
  std::optional<rt::Result<std::vector<DiscoveredDevice>>> result;
  rt.spawn([](BleManager m, std::optional<rt::Result<std::vector<DiscoveredDevice>>>& o) -> rt::Task<void> {
    o.emplace(co_await m.scan());
  }(manager, result));
  rt.advance(1s);
  s->notify_bpm(75);  // the link keeps delivering during the scan
  rt.advance(2s);
  ASSERT_TRUE(result && result->ok());
  // The first measurement of the stream publishes connected during the scan; the scan ends
  // with the link's state instead of idle.
  EXPECT_EQ(seen, (std::vector<S>{S::scanning, S::connected, S::connected}));
  EXPECT_EQ(hr.try_recv().item->bpm, 75);

  // Reconnecting comes back with its original since.
  s->drop_link();
  rt.run_until_idle();
  const BleState lost = manager.state();
  ASSERT_EQ(lost.status, S::reconnecting);
  ASSERT_TRUE(scan().ok());
  EXPECT_EQ(manager.state(), lost);

  // After a user disconnect the link is no longer live: a scan ends idle.
  rt.block_on(manager.disconnect());
  ASSERT_TRUE(scan().ok());
  EXPECT_EQ(manager.state(), BleState::idle());
}

TEST_F(ManagerTest, AScanDuringTheFirstConnectionDoesNotAbortTheConnect) {
  auto s = advertising();
  ASSERT_TRUE(scan().ok());
  s->script().delay(Call::connect, 5s);
  std::optional<rt::Status> out;
  begin_connect(STRAP, out);
  ASSERT_TRUE(scan().ok());
  EXPECT_EQ(manager.state().status, S::connecting);
  rt.advance(5s);
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->ok()) << out->error();
}

TEST_F(ManagerTest, AReplacedTaskIsNeverHeardAgain) {
  auto first = advertising(STRAP);
  auto second = advertising(OTHER);
  ASSERT_TRUE(scan().ok());
  ASSERT_TRUE(connect(STRAP).ok());
  first->drop_link();
  rt.run_until_idle();  // the first task now pauses before its next attempt
  ASSERT_EQ(manager.state().status, S::reconnecting);

  second->script().delay(Call::connect, 20s);
  record();
  std::optional<rt::Status> out;
  begin_connect(OTHER, out);
  rt.advance(19s);  // meanwhile the first task saw its closed stop channel and ended with idle
  EXPECT_TRUE(logs.contains(rt::LogLevel::info, CONNECTION_LOG_TARGET, "Shutdown signal received, disconnecting device"));
  EXPECT_FALSE(out) << "the older task's idle does not abort the newer connect";
  EXPECT_EQ(manager.state().status, S::connecting);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), S::idle), 0);
  rt.advance(1s);
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->ok()) << out->error();
  EXPECT_EQ(manager.state(), BleState::connected("Strap", OTHER));
}

}  // namespace

namespace {

// A connect racing the end of the previous link to the same sensor. Whatever the interleaving,
// each connect answers the outcome of its own link, and the link that stays is the new one.
TEST_F(ManagerTest, AConnectRacingTheEndOfTheOldLinkAnswersItsOwnOutcome) {
  enum class Before { linked, linking, reconnecting };
  struct Race {
    const char* what;
    Before before;
    bool disconnect_first;        // the user disconnects before connecting again
    rt::Duration disconnect_took;  // how long the sensor's disconnect takes
    rt::Duration lookup_took;      // how long the new connect's look-up takes
    bool disconnect_after;        // the user disconnects while the new connect waits
    std::string first;            // the first connect's answer ("" success)
    std::string second;
    S final_state;
  };
  const std::string aborted = "Connection aborted";
  const std::vector<Race> races{
      {"connect right after a disconnect", Before::linked, true, 1s, 0s, false, "", "", S::connected},
      {"the old link's idle lands during the new look-up", Before::linked, true, 1s, 2s, false, "", "",
       S::connected},
      {"connect again while the first connect is under way", Before::linking, false, 0s, 0s, false, aborted, "",
       S::connected},
      {"disconnect and connect while the first connect is under way", Before::linking, true, 0s, 0s, false, aborted,
       "", S::connected},
      {"connect again while the old link is reconnecting", Before::reconnecting, false, 0s, 0s, false, "", "",
       S::connected},
      {"disconnect while the new connect waits for the old link", Before::linked, true, 1s, 0s, true, "", aborted,
       S::idle},
  };
  for (const auto& r : races) {
    SCOPED_TRACE(r.what);
    auto s = advertising();
    ASSERT_TRUE(scan().ok());
    if (r.before == Before::linking) s->script().delay(Call::connect, 2s);
    std::optional<rt::Status> first;
    begin_connect(STRAP, first);
    if (r.before == Before::reconnecting) {
      s->drop_link();
      rt.advance(1s);
      ASSERT_EQ(manager.state().status, S::reconnecting);
    }
    s->script().delay(Call::disconnect, r.disconnect_took);
    adapter->script().delay(Call::peripherals, r.lookup_took);
    record();
    const int connects_before = s->script().calls(Call::connect);

    if (r.disconnect_first) rt.block_on(manager.disconnect());
    std::optional<rt::Status> second;
    begin_connect(STRAP, second);
    if (r.disconnect_after) rt.block_on(manager.disconnect());
    rt.advance(8s);  // every delay is over; no silence timeout yet

    [&] {
      ASSERT_TRUE(first && second);
      EXPECT_EQ(first->error(), r.first);
      EXPECT_EQ(second->error(), r.second);
      EXPECT_EQ(manager.state().status, r.final_state) << ::testing::PrintToString(seen);
      EXPECT_EQ(s->connected(), r.final_state == S::connected);
      if (r.final_state != S::connected) {
        EXPECT_EQ(s->script().calls(Call::connect), connects_before) << "a stopped connect never calls the sensor";
        return;
      }
      // After the new connect's connecting, nothing but its own connected.
      auto at = std::find(seen.rbegin(), seen.rend(), S::connecting);
      EXPECT_TRUE(std::all_of(seen.rbegin(), at, [](S st) { return st == S::connected; }))
          << ::testing::PrintToString(seen);
      auto hr = manager.subscribe_hr();
      ASSERT_TRUE(s->notify_bpm(66)) << "the new link delivers";
      rt.run_until_idle();
      EXPECT_TRUE(hr.try_recv().ok());
    }();

    rt.block_on(manager.disconnect());
    rt.advance(30s);
    s->script().delay(Call::connect, 0s);
    s->script().delay(Call::disconnect, 0s);
    adapter->script().delay(Call::peripherals, 0s);
    s->vanish();
    seen.clear();
  }
}

}  // namespace
