/*
 * These tests cover Monitor, which joins the link-state watch, the vitals broadcast and the timer
 * into a MonitorSnapshot for subscribers, and the JSON text of that snapshot. monitor_task
 * republishes on link changes and timer ticks, and on vitals only while linked. Vitals are dropped
 * unless the link is connected or reconnecting, and cleared when it leaves those states. The task
 * ends when any input closes. The fixture runs everything on a manual executor in virtual time, so
 * each run_until_idle or advance shows the state after all ready work.
 */
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <vector>

#include "halvo/core/monitor/monitor.hpp"
#include "halvo/rt/log.hpp"
#include "halvo/rt/runtime.hpp"
#include "halvo/rt/testing.hpp"
#include "live_json_support.hpp"
#include "pipeline_support.hpp"

using namespace halvo;
using namespace halvo::core;
using namespace std::chrono_literals;

namespace {

// An elapsed time of zero is written as 0.0, not 0.
TEST(MonitorSnapshotJson, Golden) {
  MonitorSnapshot idle{BleStatePayload::from_state(BleState::idle()), std::nullopt, TimerState{}};
  EXPECT_EQ(to_json_text(idle),
            R"({"ble":{"status":"idle","deviceName":null,"address":null,"reconnectingSecs":null},)"
            R"("vitals":null,"session":{"running":false,"elapsedSecs":0.0}})");

  // Positional fields: bpm, raw RR, contact, energy, stress, band, rmssd, sdnn, pnn50, then a
  // tenth value that does not appear in the text.
  VitalsSnapshot v{72, RrIntervals{812.5}, true, std::nullopt, 41.2, StressBand::moderate,
                   38.5, 52.1, 17.2, 5};
  MonitorSnapshot live{BleStatePayload::from_state(BleState::connected("Strap", "0C:8C:DC:1A:2B:3C")), v,
                       TimerState{true, 12.3}};
  EXPECT_EQ(to_json_text(live),
            R"({"ble":{"status":"connected","deviceName":"Strap","address":"0C:8C:DC:1A:2B:3C","reconnectingSecs":null},)"
            R"("vitals":{"bpm":72,"rawRr":[812.5],"sensorContact":true,"energyExpended":null,"stress":41.2,)"
            R"("stressBand":"moderate","rmssd":38.5,"sdnn":52.1,"pnn50":17.2},)"
            R"("session":{"running":true,"elapsedSecs":12.3}})");
}

// The direct writers of the live records (the snapshot holds the other three) give the
// reference tree's bytes, whatever the values.
TEST(MonitorSnapshotJson, DirectTextIsTheTreeText) {
  // The values cover NaN, infinities, -0.0, very large and very small magnitudes, and strings with
  // quotes, backslashes, control bytes and bytes that are not valid UTF-8. Whatever the reference
  // dump makes of each, the direct writer must give the same bytes.
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  VitalsSnapshot full{65535, RrIntervals{812.5, nan, -inf, 0.1, 1e21, 1.5e-7, -0.0, 1e16, 123456789012345678.0},
                      false, 65535, nan, StressBand::high_focus, 0.0, inf, 100.0, 9};
  VitalsSnapshot empty_rr{0, RrIntervals{}, true, 0, 1e-5, StressBand::low, std::nullopt, std::nullopt, 5e-324, 1};
  VitalsSnapshot bare{1, std::nullopt, false, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                      std::nullopt, 2};
  BleStatePayload odd{"reconnecting", std::string("St\"r\\a\np\t\x01\x7f \xff\xfe end"), std::string("\xc3\xa9\xe2\x82"),
                      1234.567};
  BleStatePayload no_name{"connectionLost", std::nullopt, std::string(""), -0.0};
  struct Case {
    const char* label;
    MonitorSnapshot s;
  };
  const Case cases[] = {
      {"idle", {BleStatePayload::from_state(BleState::idle()), std::nullopt, TimerState{}}},
      {"every value form", {odd, full, TimerState{true, 1e300}}},
      {"empty intervals, tiny numbers", {no_name, empty_rr, TimerState{false, nan}}},
      {"absent members", {BleStatePayload{"connected", "Strap", "AA", std::nullopt}, bare, TimerState{true, -inf}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(to_json_text(c.s), rt::json::dump(core::testing::monitor_tree(c.s)));
  }
}

VitalsSnapshot vitals(std::uint16_t bpm) {
  VitalsSnapshot v;
  v.bpm = bpm;
  return v;
}

// The monitor over a link-state channel and a vitals broadcast that the test drives, and a real
// timer. `published()` tells whether the monitor published since the last look.
class MonitorLoop : public ::testing::Test {
 protected:
  // ble_keep holds a receiver of its own, and the monitor reads from that one. probe subscribes
  // before any publish, so the loop's first publish counts as a change.
  MonitorLoop() {
    auto [tx, rx] = rt::Watch<BleState>::channel(BleState::idle());
    ble_tx = std::move(tx);
    ble_keep = std::move(rx);
    monitor = std::make_shared<Monitor>(ble_keep, vitals_tx.subscribe(), *timer);
    probe = monitor->subscribe();
  }
  // The order matters: stop ticking first, then drop the only link sender so monitor_task sees the
  // channel close, then run the executor so the loop finishes before members are destroyed.
  ~MonitorLoop() override {
    ticks.reset();
    ble_tx = rt::Watch<BleState>::Sender();  // ends the loop
    exec.run_until_idle();
  }
  void start_ticks() { ticks.emplace(exec, timer_tick_task(timer)); }
  void start_loop() {
    // The coroutine sets loop_done only once monitor_task has returned. That lets tests tell a
    // running loop from one that ended.
    exec.spawn([](std::shared_ptr<Monitor> m, bool& done) -> rt::Task<void> {
      co_await monitor_task(m);
      done = true;
    }(monitor, loop_done));
    exec.run_until_idle();
  }
  bool published() {
    // The flag is cleared on reading, so each call reports only publishes since the call before.
    if (!probe.has_changed()) return false;
    probe.borrow_and_mark();
    return true;
  }
  void link(BleState s) {
    ble_tx.send(std::move(s));
    exec.run_until_idle();
  }
  void send_vitals(std::uint16_t bpm) {
    vitals_tx.send(vitals(bpm));
    exec.run_until_idle();
  }
  std::optional<std::uint16_t> shown_bpm() {
    auto v = monitor->state().vitals;
    return v ? std::optional<std::uint16_t>(v->bpm) : std::nullopt;
  }

  rt::VirtualTime vt;
  rt::LogCapture logs;
  rt::Runtime exec{rt::Runtime::manual()};
  rt::Watch<BleState>::Sender ble_tx;
  rt::Watch<BleState>::Receiver ble_keep;  // the link manager keeps one for itself
  rt::Broadcast<VitalsSnapshot>::Sender vitals_tx = rt::Broadcast<VitalsSnapshot>::channel(VITALS_CHANNEL_CAPACITY);
  std::shared_ptr<Timer> timer = std::make_shared<Timer>();
  std::shared_ptr<Monitor> monitor;
  Monitor::Receiver probe;
  bool loop_done = false;
  std::optional<test_support::StoppableTask> ticks;
};

// The monitor holds the creation inputs before the loop runs. The loop's first publish repeats
// those same values.
TEST_F(MonitorLoop, StartsWithTheInputsAtCreationAndPublishesThemOnceMore) {
  const MonitorSnapshot initial{BleStatePayload::from_state(BleState::idle()), std::nullopt, TimerState{}};
  EXPECT_EQ(monitor->state(), initial);
  EXPECT_FALSE(published());
  start_loop();
  EXPECT_TRUE(published());
  EXPECT_EQ(monitor->state(), initial);
  EXPECT_FALSE(published());
}

// The link state and stopped timer are set before construction, so the first snapshot shows them
// without any publish. This case builds the monitor from a VitalsProcessor.
TEST_F(MonitorLoop, CreatedFromTheLinkStateAndTimerOfTheMoment) {
  ble_tx.send(BleState::connected("Strap", "AA:BB:CC:DD:EE:FF"));
  exec.block_on(timer->stop());
  VitalsProcessor proc(rt::Broadcast<HrMeasurement>::channel(4).subscribe());
  Monitor m(ble_keep, proc, *timer);
  EXPECT_EQ(m.state().ble.status, "connected");
  EXPECT_EQ(m.state().ble.device_name, "Strap");
  EXPECT_FALSE(m.state().vitals);
}

// Each unlinked state is published, but vitals sent under it cause no publish and are not shown.
TEST_F(MonitorLoop, VitalsAreDroppedWhileNotLinked) {
  start_loop();
  const BleState unlinked[] = {BleState::idle(), BleState::scanning(), BleState::connecting(),
                               BleState::connection_lost("Strap", "AA:BB:CC:DD:EE:FF")};
  for (const auto& s : unlinked) {
    SCOPED_TRACE(std::string(status_text(s.status)));
    link(s);
    EXPECT_TRUE(published());
    send_vitals(70);
    EXPECT_FALSE(published());
    EXPECT_FALSE(shown_bpm());
  }
}

TEST_F(MonitorLoop, VitalsFollowTheLink) {
  start_loop();
  link(BleState::connected("Strap", "AA:BB:CC:DD:EE:FF"));
  EXPECT_FALSE(shown_bpm());  // until the first snapshot arrives
  send_vitals(70);
  EXPECT_TRUE(published());
  EXPECT_EQ(shown_bpm(), 70);
  send_vitals(71);
  EXPECT_EQ(shown_bpm(), 71);

  link(BleState::reconnecting("Strap", "AA:BB:CC:DD:EE:FF", rt::mono_now()));
  EXPECT_EQ(shown_bpm(), 71);  // the last vitals stay while reconnecting
  send_vitals(72);
  EXPECT_EQ(shown_bpm(), 72);

  // Losing the link clears the vitals in the publish that shows the new state.
  published();
  link(BleState::connection_lost("Strap", "AA:BB:CC:DD:EE:FF"));
  ASSERT_TRUE(published());
  EXPECT_EQ(monitor->state().ble.status, "connectionLost");
  EXPECT_FALSE(shown_bpm());

  link(BleState::connected("Strap", "AA:BB:CC:DD:EE:FF"));
  send_vitals(80);
  link(BleState::idle());
  EXPECT_FALSE(shown_bpm());
  link(BleState::connected("Strap", "AA:BB:CC:DD:EE:FF"));
  EXPECT_FALSE(shown_bpm());  // an old connection's vitals do not come back
}

// Every 100 ms tick republishes, with elapsed time k × 0.1 s.
TEST_F(MonitorLoop, RepublishesOnEveryTimerTick) {
  start_ticks();
  start_loop();
  published();
  exec.block_on(timer->start());
  exec.run_until_idle();
  EXPECT_TRUE(published());
  for (int k = 1; k <= 3; ++k) {
    exec.advance(100ms);
    ASSERT_TRUE(published()) << k;
    const auto s = monitor->state();
    EXPECT_FALSE(s.vitals);
    EXPECT_EQ(s.ble.status, "idle");
    EXPECT_EQ(s.session, (TimerState{true, rt::secs_f64(k * 100ms)}));
  }
}

TEST_F(MonitorLoop, ReconnectingSecondsGrowWithTimerDrivenPublishes) {
  start_ticks();
  start_loop();
  exec.block_on(timer->start());
  // The lost instant is the current virtual time, so the first publish reads 0.0 and a tick 300 ms
  // later reads 0.3.
  link(BleState::reconnecting("Strap", "AA:BB:CC:DD:EE:FF", rt::mono_now()));
  EXPECT_EQ(monitor->state().ble.reconnecting_secs, 0.0);
  exec.advance(300ms);
  EXPECT_EQ(monitor->state().ble.reconnecting_secs, rt::secs_f64(300ms));
  // The stored snapshot is as of its publish, not of the read.
  rt::VirtualTime::advance_clock(50ms);
  EXPECT_EQ(monitor->state().ble.reconnecting_secs, rt::secs_f64(300ms));
}

TEST_F(MonitorLoop, LaggingVitalsWarnsAndCarriesOn) {
  start_loop();
  link(BleState::connected("Strap", "AA:BB:CC:DD:EE:FF"));
  // 300 sends with no run in between outrun the broadcast. The monitor warns with the count it
  // missed (44), keeps running and shows the newest value.
  for (int i = 0; i < 300; ++i) vitals_tx.send(vitals(static_cast<std::uint16_t>(i)));
  exec.run_until_idle();
  EXPECT_TRUE(logs.contains(rt::LogLevel::warn, MONITOR_LOG_TARGET, "Monitor: vitals broadcast lagged by 44"));
  EXPECT_EQ(shown_bpm(), 299);
  EXPECT_FALSE(loop_done);
}

// For each input, closing it ends the loop and logs exactly one line naming that input.
TEST_F(MonitorLoop, EndsWhenAnInputCloses) {
  struct Case {
    const char* name;
    const char* log;
  } cases[] = {
      {"link", "BLE state channel closed \u2014 stopping monitor"},
      {"vitals", "Vitals broadcast closed \u2014 stopping monitor"},
      {"timer", "Timer channel closed \u2014 stopping monitor"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh monitor per case, its inputs owned here so each can be closed on its own.
    auto [btx, brx] = rt::Watch<BleState>::channel(BleState::idle());
    auto vtx = rt::Broadcast<VitalsSnapshot>::channel(8);
    auto t = std::make_unique<Timer>();
    auto m = std::make_shared<Monitor>(brx, vtx.subscribe(), *t);
    bool done = false;
    exec.spawn([](std::shared_ptr<Monitor> mm, bool& d) -> rt::Task<void> {
      co_await monitor_task(mm);
      d = true;
    }(m, done));
    exec.run_until_idle();
    ASSERT_FALSE(done);
    logs.clear();
    // Assigning a default sender or resetting the timer drops the only writer of that input, which
    // closes it.
    if (std::string_view(c.name) == "link") btx = rt::Watch<BleState>::Sender();
    if (std::string_view(c.name) == "vitals") vtx = rt::Broadcast<VitalsSnapshot>::Sender();
    if (std::string_view(c.name) == "timer") t.reset();
    exec.run_until_idle();
    EXPECT_TRUE(done);
    EXPECT_EQ(logs.texts(MONITOR_LOG_TARGET), std::vector<std::string>{c.log});
  }
}

// A value sent just before the channel closes is still applied before the loop ends.
TEST_F(MonitorLoop, ALinkChangeIsSeenBeforeTheChannelCloses) {
  start_loop();
  ble_tx.send(BleState::connected("Strap", "AA:BB:CC:DD:EE:FF"));
  ble_tx = rt::Watch<BleState>::Sender();
  exec.run_until_idle();
  EXPECT_TRUE(loop_done);
  EXPECT_EQ(monitor->state().ble.status, "connected");
}

}  // namespace
