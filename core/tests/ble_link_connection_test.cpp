// The connection task and its reconnect policy, on the in-memory central in virtual time.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>

#include "ble_link_support.hpp"
#include "halvo/core/ble/connection.hpp"

using namespace halvo;
using namespace halvo::core;
using namespace halvo::ble_link_test;

namespace {

// One state the task published, stamped with the virtual time in seconds since the fixture's
// start.
struct Published {
  double at;
  BleState state;
};

class ConnectionTest : public LinkFixture {
 protected:
  // Each call makes a fresh stop channel and HR subscription before spawning the task. Subscribing
  // first means no measurement from the first connection is missed. run_until_idle lets the first
  // connection go as far as it can without time passing.
  void start_task(std::shared_ptr<MemorySensor> s) {
    ended = false;
    auto [tx, rx] = rt::Oneshot<std::monostate>::channel();
    stop_tx.emplace(std::move(tx));
    hr_rx = hr_tx.subscribe();
    ConnectionInputs in{"Strap",   STRAP, adapter, std::move(s), [this](BleState st) { published.push_back({now_s(), st}); },
                        hr_tx, std::move(rx)};
    // in and ended are passed as parameters rather than captured, because a coroutine lambda's
    // captures die with the temporary lambda object after the call.
    rt.spawn([](ConnectionInputs in, bool& ended) -> rt::Task<void> {
      co_await ble_connection_task(std::move(in));
      ended = true;
    }(std::move(in), ended));
    rt.run_until_idle();
  }
  // A connected, data-delivering link at t = 0.
  std::shared_ptr<MemorySensor> streaming_sensor() {
    auto s = known_sensor();
    start_task(s);
    s->notify_bpm(70);
    rt.run_until_idle();
    return s;
  }
  void stop() {
    stop_tx->send(std::monostate{});
    rt.run_until_idle();
  }
  // Converts seconds since the fixture's start into an absolute target, and advances by the
  // distance from the current clock.
  void advance_to(double secs) {
    const auto target = start + std::chrono::nanoseconds(std::llround(secs * 1e9));
    rt.advance(target - rt::mono_now());
  }
  // A task still waiting on a timer must not outlive this runtime: stop it and let it end.
  void TearDown() override {
    if (stop_tx) stop_tx->send(std::monostate{});
    // Steps of one second for up to 400 s, longer than the 300 s reconnect deadline the tests
    // exercise.
    for (int i = 0; i < 400 && !ended; ++i) rt.advance(1s);
  }
  std::vector<BleStatus> statuses() const {
    std::vector<BleStatus> out;
    for (auto& p : published) out.push_back(p.state.status);
    return out;
  }
  std::vector<std::uint16_t> bpms() {
    std::vector<std::uint16_t> out;
    // Drains every measurement already queued, without waiting for more.
    for (auto r = hr_rx.try_recv(); r.ok(); r = hr_rx.try_recv()) out.push_back(r.item->bpm);
    return out;
  }
  bool logged(rt::LogLevel l, std::string_view text) const { return logs.contains(l, CONNECTION_LOG_TARGET, text); }
  // Counts only log texts that match exactly.
  std::size_t count_of(std::string_view text) const {
    auto t = logs.texts(CONNECTION_LOG_TARGET);
    return static_cast<std::size_t>(std::count(t.begin(), t.end(), text));
  }

  rt::Broadcast<HrMeasurement>::Sender hr_tx = rt::Broadcast<HrMeasurement>::channel(256);
  rt::Broadcast<HrMeasurement>::Receiver hr_rx;
  std::optional<StopSender> stop_tx;
  std::vector<Published> published;
  bool ended = false;
};

using S = BleStatus;

// The link coming up publishes connected once, and the first measurement publishes it again. Later
// measurements publish nothing more, and "Receiving HR data" is logged just once.
TEST_F(ConnectionTest, FirstConnectionPublishesConnectedTwiceWhenDataFlows) {
  auto s = known_sensor();
  start_task(s);
  EXPECT_EQ(statuses(), (std::vector<S>{S::connected}));
  EXPECT_EQ(published[0].state, BleState::connected("Strap", STRAP));
  EXPECT_EQ(s->subscriptions(), (std::vector<std::string>{"hr/2a37"}));
  EXPECT_EQ(logs.texts(CONNECTION_LOG_TARGET),
            (std::vector<std::string>{"Connected to device: " + STRAP, "Subscribed to HR notifications"}));

  s->notify_bpm(72);
  s->notify_bpm(74);
  rt.run_until_idle();
  EXPECT_EQ(statuses(), (std::vector<S>{S::connected, S::connected}));
  EXPECT_EQ(bpms(), (std::vector<std::uint16_t>{72, 74}));
  EXPECT_EQ(count_of("Receiving HR data"), 1u);
}

// Every failure ends the task at once with connection_lost. A disconnect is called only when the
// connect itself succeeded, and vanish() clears the sensor before the next case.
TEST_F(ConnectionTest, FirstConnectionFailuresEndWithConnectionLost) {
  struct Case {
    std::optional<Call> failing;  // none: the profile lacks 2A37
    std::string line;
    bool disconnects;
  };
  const std::vector<Case> cases{
      {Call::connect, "Failed to connect: radio off", false},
      {Call::discover_services, "Failed to discover services: radio off", true},
      {Call::subscribe, "Failed to subscribe to HR characteristic: radio off", true},
      {std::nullopt, "HR Measurement characteristic (0x2A37) not found", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    published.clear();
    logs.clear();
    // The case without a failing call uses a profile that lacks the measurement characteristic.
    auto s = c.failing ? known_sensor() : known_sensor(STRAP, MemorySensor::profile_without_hr_measurement());
    if (c.failing) s->script().fail(*c.failing, "radio off");
    start_task(s);
    EXPECT_TRUE(ended);
    EXPECT_EQ(published.size(), 1u);
    EXPECT_EQ(published.back().state, BleState::connection_lost("Strap", STRAP));
    EXPECT_TRUE(logged(rt::LogLevel::error, c.line));
    EXPECT_EQ(s->script().calls(Call::disconnect), c.disconnects ? 1 : 0);
    s->vanish();
  }
}

// The last data came at t = 0, so silence is declared at exactly 10 s. The first look-up follows
// only after a further 5 s pause.
TEST_F(ConnectionTest, SilenceOfTenSecondsStartsReconnectingAfterAFiveSecondPause) {
  auto s = streaming_sensor();
  const int listed = adapter->script().calls(Call::peripherals);
  advance_to(9.9);
  EXPECT_FALSE(logged(rt::LogLevel::warn, "No HR data for 10s — assuming device lost"));
  advance_to(10.0);
  EXPECT_EQ(count_of("No HR data for 10s — assuming device lost"), 1u);
  ASSERT_EQ(published.back().state.status, S::reconnecting);
  EXPECT_DOUBLE_EQ(published.back().at, 10.0);
  EXPECT_TRUE(logged(rt::LogLevel::warn, "Attempting reconnect (0s / 300s deadline)..."));
  advance_to(14.9);
  EXPECT_EQ(adapter->script().calls(Call::peripherals), listed) << "no look-up during the pause";
  advance_to(15.0);
  EXPECT_EQ(adapter->script().calls(Call::peripherals), listed + 1);
  EXPECT_TRUE(logged(rt::LogLevel::info, "Reconnected, waiting for HR data..."));
  EXPECT_EQ(published.back().state.status, S::reconnecting) << "connected waits for the first measurement";

  s->notify_bpm(80);
  rt.run_until_idle();
  EXPECT_EQ(published.back().state, BleState::connected("Strap", STRAP));
  EXPECT_EQ(bpms(), (std::vector<std::uint16_t>{70, 80}));
}

// Notifications arrive every 8 s, which is under the 10 s silence limit, cycling through the
// short, empty and battery payloads. They keep the link alive but yield no measurements, so
// silence is declared 10 s after the last one, at 82 s.
TEST_F(ConnectionTest, ForeignAndUnreadableNotificationsKeepTheLinkAlive) {
  auto s = streaming_sensor();
  const std::vector<std::pair<std::string, std::vector<std::uint8_t>>> keepalive{
      {"00002a19-0000-1000-8000-00805f9b34fb", {0x57}},             // battery level
      {std::string(HR_MEASUREMENT_UUID), {0x01, 0x48}},             // too short to parse
      {std::string(HR_MEASUREMENT_UUID), {}},                       // empty
  };
  for (int i = 1; i <= 9; ++i) {
    advance_to(i * 8.0);
    const auto& [uuid, value] = keepalive[static_cast<std::size_t>(i) % keepalive.size()];
    ASSERT_TRUE(s->notify(uuid, value));
    rt.run_until_idle();
  }
  EXPECT_FALSE(logged(rt::LogLevel::warn, "No HR data for 10s — assuming device lost"));
  EXPECT_EQ(statuses(), (std::vector<S>{S::connected, S::connected}));
  EXPECT_EQ(bpms(), (std::vector<std::uint16_t>{70}));
  advance_to(72.0 + 10.0);
  EXPECT_TRUE(logged(rt::LogLevel::warn, "No HR data for 10s — assuming device lost"));
}

// Reconnecting is published at 3 s and then at every 15 s cycle, each time with the same since.
// Data ends that outage, and the next drop gets a fresh since and restarts the deadline count at 0
// s.
TEST_F(ConnectionTest, StreamEndReconnectsAtOnceAndEachOutageKeepsOneSince) {
  auto s = streaming_sensor();
  advance_to(3.0);
  s->drop_link();
  rt.run_until_idle();
  EXPECT_TRUE(logged(rt::LogLevel::warn, "Notification stream ended"));
  ASSERT_EQ(published.back().state.status, S::reconnecting);
  const rt::Instant first_since = published.back().state.since;
  EXPECT_DOUBLE_EQ(rt::secs_f64(first_since - start), 3.0);

  // The sensor stays silent for a few cycles: every attempt repeats the same since.
  advance_to(60.0);
  std::vector<double> secs;
  for (auto& p : published)
    if (p.state.status == S::reconnecting) {
      EXPECT_EQ(p.state.since, first_since);
      secs.push_back(p.at - 3.0);
    }
  EXPECT_EQ(secs, (std::vector<double>{0.0, 15.0, 30.0, 45.0}));
  EXPECT_TRUE(logged(rt::LogLevel::warn, "Attempting reconnect (45s / 300s deadline)..."));

  // Data ends the outage; the next one starts a new since and a new deadline.
  s->notify_bpm(66);
  rt.run_until_idle();
  EXPECT_EQ(published.back().state.status, S::connected);
  advance_to(65.0);
  s->drop_link();
  rt.run_until_idle();
  ASSERT_EQ(published.back().state.status, S::reconnecting);
  EXPECT_DOUBLE_EQ(rt::secs_f64(published.back().state.since - start), 65.0);
  EXPECT_TRUE(logged(rt::LogLevel::warn, "Attempting reconnect (0s / 300s deadline)..."));
}

// The notification stream fails, so every attempt fails and the deadline is checked every 5 s. The
// check at 300 s is not past the limit; the one at 305 s ends the task.
TEST_F(ConnectionTest, DeadlineEndsAtTheFirstCheckAfterThreeHundredSecondsNeverBefore) {
  auto s = streaming_sensor();
  s->script().fail(Call::notifications, "no stream");
  s->drop_link();
  rt.run_until_idle();  // the first attempt begins at t = 0; checks follow every 5 s
  advance_to(300.0);    // a check at exactly 300 s is not past the deadline
  EXPECT_FALSE(ended);
  EXPECT_NE(published.back().state.status, S::connection_lost);
  advance_to(304.9);
  EXPECT_FALSE(ended);
  advance_to(305.0);
  EXPECT_TRUE(ended);
  EXPECT_EQ(published.back().state, BleState::connection_lost("Strap", STRAP));
  EXPECT_DOUBLE_EQ(published.back().at, 305.0);
  EXPECT_TRUE(logged(rt::LogLevel::error, "Reconnect deadline exceeded (300s) — connection lost"));
  EXPECT_TRUE(logged(rt::LogLevel::error, "Failed to get notification stream: no stream"));
}

// After vanishing, the 5 s look-up misses, and a scan running from 5 s to 8 s finds nothing.
TEST_F(ConnectionTest, AVanishedSensorIsRediscoveredByABackgroundScan) {
  auto s = streaming_sensor();
  s->vanish();
  rt.run_until_idle();
  advance_to(5.0);  // pause over: the adapter no longer knows it
  EXPECT_TRUE(logged(rt::LogLevel::warn, "Peripheral not found in adapter cache: Device with address " + STRAP +
                                             " not found. Try scanning again."));
  EXPECT_TRUE(logged(rt::LogLevel::info, "Starting background scan to rediscover device..."));
  EXPECT_TRUE(adapter->scanning());
  advance_to(8.0);
  EXPECT_FALSE(adapter->scanning());
  EXPECT_TRUE(logs.contains(rt::LogLevel::info, SCANNER_LOG_TARGET, "Scan complete. Found 0 device(s)."));
  EXPECT_EQ(count_of("Device still not found after scan, retrying..."), 1u);

  // It listens on the old peripheral until 18 s; the next look-up comes at 23 s.
  s->come_back();
  // The count of 1 makes only the next start_scan fail, so a later scan can rediscover the
  // returned sensor.
  adapter->script().fail(Call::start_scan, "busy", 1);
  advance_to(23.0);
  EXPECT_TRUE(logged(rt::LogLevel::error, "Background scan failed: Failed to start scan: busy"));
  EXPECT_EQ(count_of("Device still not found after scan, retrying..."), 2u);
  advance_to(40.9);
  EXPECT_FALSE(logged(rt::LogLevel::info, "Reconnected, waiting for HR data..."));
  advance_to(41.0);
  EXPECT_TRUE(logged(rt::LogLevel::info, "Reconnected, waiting for HR data..."));
  s->notify_bpm(90);
  rt.run_until_idle();
  EXPECT_EQ(published.back().state, BleState::connected("Strap", STRAP));
}

// Each case makes one reconnect step fail once. The attempt after the next listen-and-pause cycle
// then succeeds.
TEST_F(ConnectionTest, FailedReconnectStepsAreLoggedAndRetried) {
  struct Case {
    Call call;
    std::string line;
  };
  const std::vector<Case> cases{
      {Call::connect, "Reconnect failed: gone"},
      {Call::discover_services, "Service discovery failed on reconnect: gone"},
      {Call::subscribe, "Re-subscribe failed: gone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    published.clear();
    logs.clear();
    auto s = streaming_sensor();
    s->drop_link();
    s->script().fail(c.call, "gone", 1);
    rt.run_until_idle();
    // Going 5 s past now covers the pause and reaches the failing attempt.
    advance_to(now_s() + 5.0);
    EXPECT_TRUE(logged(rt::LogLevel::error, c.line));
    advance_to(now_s() + 15.0);  // listening, pause, and a second attempt that works
    EXPECT_TRUE(logged(rt::LogLevel::info, "Reconnected, waiting for HR data..."));
    stop();
    s->vanish();
  }
}

// A sensor reappearing at the same address without the characteristic is disconnected once, and
// the task keeps retrying instead of ending.
TEST_F(ConnectionTest, MissingCharacteristicOnReconnectDisconnectsAndRetries) {
  auto s = adapter->add_sensor(STRAP, "Strap");
  s->advertise(true);
  (void)rt.block_on(adapter->start_scan());
  start_task(s);
  s->notify_bpm(70);
  rt.run_until_idle();
  // The same address comes back with a profile that lacks 2A37.
  s->vanish();
  auto twin = adapter->add_sensor(STRAP, "Strap", true, -60, MemorySensor::profile_without_hr_measurement());
  twin->advertise(true);  // the adapter still scans, so it is known at once
  rt.run_until_idle();
  advance_to(5.0);
  EXPECT_TRUE(logged(rt::LogLevel::error,
                     "HR characteristic not found on reconnect: HR Measurement characteristic (0x2A37) not found"));
  EXPECT_EQ(twin->script().calls(Call::disconnect), 1);
  EXPECT_FALSE(ended);
}

// A stop while listening ends the task at that moment, publishes idle and disconnects the sensor
// once.
TEST_F(ConnectionTest, StopWhileListeningEndsAtOnceWithIdle) {
  auto s = streaming_sensor();
  advance_to(4.0);
  stop();
  EXPECT_TRUE(ended);
  EXPECT_DOUBLE_EQ(published.back().at, 4.0);
  EXPECT_EQ(published.back().state, BleState::idle());
  EXPECT_TRUE(logged(rt::LogLevel::info, "Shutdown signal received, disconnecting device"));
  EXPECT_EQ(s->script().calls(Call::disconnect), 1);
}

// Dropping the stop sender closes the channel, which the task treats the same as a stop signal.
TEST_F(ConnectionTest, DroppedStopChannelStopsLikeASignal) {
  auto s = streaming_sensor();
  stop_tx.reset();
  rt.run_until_idle();
  EXPECT_TRUE(ended);
  EXPECT_EQ(published.back().state, BleState::idle());
}

// With a stop and a notification ready together, the stop is taken: only the 70 bpm from setup
// ever reaches the HR channel.
TEST_F(ConnectionTest, AStopWinsOverANotificationReadyAtTheSameTime) {
  auto s = streaming_sensor();
  for (int i = 0; i < 20; ++i) {
    s->notify_bpm(100);
    stop_tx->send(std::monostate{});
    rt.run_until_idle();
    if (ended) break;
  }
  EXPECT_TRUE(ended);
  EXPECT_EQ(bpms(), (std::vector<std::uint16_t>{70}));
  EXPECT_EQ(published.back().state, BleState::idle());
}

// The pause does not watch the stop channel, so a stop sent at 2 s takes effect at 5 s. Which log
// line appears depends on whether listening or the next attempt comes next, and reconnecting is
// published only once.
TEST_F(ConnectionTest, StopDuringThePauseTakesEffectWhereTheTaskNextLooks) {
  struct Case {
    bool stream_fails;  // then the next look is the start of the next attempt
    std::string line;
  };
  for (const auto& c : std::vector<Case>{{false, "Shutdown signal received, disconnecting device"},
                                         {true, "Shutdown signal received during reconnect, disconnecting"}}) {
    SCOPED_TRACE(c.line);
    published.clear();
    logs.clear();
    auto s = streaming_sensor();
    const double t0 = now_s();
    s->drop_link();
    if (c.stream_fails) s->script().fail(Call::notifications, "no stream");
    rt.run_until_idle();
    advance_to(t0 + 2.0);
    stop_tx->send(std::monostate{});
    advance_to(t0 + 4.9);
    EXPECT_FALSE(ended) << "the pause does not see the stop";
    advance_to(t0 + 5.0);
    EXPECT_TRUE(ended);
    EXPECT_TRUE(logged(rt::LogLevel::info, c.line));
    EXPECT_EQ(statuses().back(), S::idle);
    const auto st = statuses();
    EXPECT_EQ(std::count(st.begin(), st.end(), S::reconnecting), 1);
    s->vanish();
  }
}

// The connect takes 2 s. A stop sent meanwhile leaves idle as the only published state, whether or
// not the connect succeeds.
TEST_F(ConnectionTest, StopDuringTheFirstConnectionNeverPublishesConnected) {
  struct Case {
    const char* what;
    bool connect_fails;
  };
  for (const auto& c : std::vector<Case>{{"connects", false}, {"connect fails", true}}) {
    SCOPED_TRACE(c.what);
    published.clear();
    auto s = known_sensor();
    s->script().delay(Call::connect, 2s);
    if (c.connect_fails) s->script().fail(Call::connect, "timeout");
    start_task(s);
    stop_tx->send(std::monostate{});
    rt.advance(2s);
    EXPECT_TRUE(ended);
    EXPECT_EQ(statuses(), (std::vector<S>{S::idle}));
    s->vanish();
  }
}

}  // namespace
