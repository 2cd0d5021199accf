/*
 * Tests stress bands, the snapshot JSON, the 60-second RR window and the vitals processing loop.
 * The VitalsLoop fixture spawns vitals_task on a manual runtime fed by a 256-slot broadcast,
 * subscribes to the processor's snapshots and captures its logs. feed sends measurements, runs to
 * idle and drains every snapshot. window_len and the history probes read the processor's state
 * under its lock from a task. Teardown swaps the sender for an empty one, so the loop sees the
 * channel close and ends.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "halvo/core/vitals/processor.hpp"
#include "halvo/rt/log.hpp"
#include "halvo/rt/runtime.hpp"
#include "halvo/rt/testing.hpp"

using namespace halvo;
using namespace halvo::core;
using namespace std::chrono_literals;

namespace {

constexpr double QUIET_NAN = std::numeric_limits<double>::quiet_NaN();
constexpr double POS_INF = std::numeric_limits<double>::infinity();

// The static counter gives each measurement a distinct, rising seq above 1000, and the timestamp
// is taken from the virtual monotonic clock.
HrMeasurement meas(std::uint16_t bpm, std::optional<RrIntervals> rr = std::nullopt) {
  static std::uint64_t seq = 1000;
  HrMeasurement m;
  m.bpm = bpm;
  m.rr_intervals = std::move(rr);
  m.timestamp = rt::mono_now();
  m.seq = ++seq;
  return m;
}

// rr_run(800, 3) gives {800, 800, 800}.
RrIntervals rr_run(double value, int n) { return RrIntervals(static_cast<std::size_t>(n), value); }

// Bands run [0, 25) low, [25, 50) moderate, [50, 75) high_focus and from 75 peak, with 100 still
// peak. Absent or non-finite stress gives no band.
TEST(StressBand, Boundaries) {
  struct Case {
    std::optional<double> stress;
    std::optional<StressBand> band;
  } cases[] = {
      {std::nullopt, std::nullopt},   {0.0, StressBand::low},         {24.999, StressBand::low},
      {25.0, StressBand::moderate},   {49.999, StressBand::moderate}, {50.0, StressBand::high_focus},
      {74.999, StressBand::high_focus}, {75.0, StressBand::peak},     {100.0, StressBand::peak},
      {QUIET_NAN, std::nullopt},           {POS_INF, std::nullopt},           {-POS_INF, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stress ? std::to_string(*c.stress) : "absent");
    EXPECT_EQ(stress_band(c.stress), c.band);
  }
  EXPECT_EQ(band_text(StressBand::low), "low");
  EXPECT_EQ(band_text(StressBand::moderate), "moderate");
  EXPECT_EQ(band_text(StressBand::high_focus), "highFocus");
  EXPECT_EQ(band_text(StressBand::peak), "peak");
}

// Non-finite doubles serialise as null, even inside rawRr. Doubles keep ".0" while energyExpended
// stays an integer. The band is written as stored, so a NaN stress can still sit beside "peak".
TEST(VitalsSnapshotJson, Golden) {
  VitalsSnapshot full{72, RrIntervals{812.5, 820.3}, true, std::nullopt, 41.2, StressBand::moderate,
                      38.5, 52.1, 17.2, 99};
  VitalsSnapshot empty{0, std::nullopt, false, std::nullopt, std::nullopt, std::nullopt,
                       std::nullopt, std::nullopt, std::nullopt, 7};
  VitalsSnapshot wholes{60, RrIntervals{1000.0}, false, 1000, 0.0, StressBand::low, 0.0, 0.0, 0.0, 1};
  VitalsSnapshot non_finite{80, RrIntervals{QUIET_NAN, 900.0}, false, 65535, QUIET_NAN, StressBand::peak,
                            POS_INF, -POS_INF, QUIET_NAN, 2};
  struct Case {
    const VitalsSnapshot& v;
    const char* json;
  } cases[] = {
      {full, R"({"bpm":72,"rawRr":[812.5,820.3],"sensorContact":true,"energyExpended":null,"stress":41.2,)"
             R"("stressBand":"moderate","rmssd":38.5,"sdnn":52.1,"pnn50":17.2})"},
      {empty, R"({"bpm":0,"rawRr":null,"sensorContact":false,"energyExpended":null,"stress":null,)"
              R"("stressBand":null,"rmssd":null,"sdnn":null,"pnn50":null})"},
      {wholes, R"({"bpm":60,"rawRr":[1000.0],"sensorContact":false,"energyExpended":1000,"stress":0.0,)"
               R"("stressBand":"low","rmssd":0.0,"sdnn":0.0,"pnn50":0.0})"},
      {non_finite, R"({"bpm":80,"rawRr":[null,900.0],"sensorContact":false,"energyExpended":65535,"stress":null,)"
                   R"("stressBand":"peak","rmssd":null,"sdnn":null,"pnn50":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(rt::json::text_of(c.v), c.json);  // never the seq
  }
}

// Both bounds, 200 and 2000 ms, are inclusive. Zero, negatives, NaN and infinity are rejected. The
// mixed push keeps the accepted values in their given order.
TEST(RrWindow, AcceptsOnlyTwoHundredToTwoThousand) {
  rt::VirtualTime vt;
  struct Case {
    double rr;
    bool kept;
  } cases[] = {{200.0, true}, {2000.0, true}, {812.5, true}, {199.9, false}, {2000.1, false},
               {0.0, false},  {-500.0, false}, {QUIET_NAN, false}, {POS_INF, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rr);
    RrWindow w;
    const double one[] = {c.rr};
    w.push(rt::mono_now(), one);
    EXPECT_EQ(w.len(), c.kept ? 1u : 0u);
  }
  RrWindow w;
  const double mixed[] = {150.0, 800.0, 2500.0, 900.0};
  w.push(rt::mono_now(), mixed);
  EXPECT_EQ(w.values(), (std::vector<double>{800.0, 900.0}));
}

// An entry exactly max_age (60 s) old survives, and one a nanosecond older goes, but only when the
// next push prunes.
TEST(RrWindow, PrunesEntriesOlderThanSixtySecondsOnlyOnPush) {
  rt::VirtualTime vt;
  RrWindow w;
  const double a[] = {800.0, 810.0};
  const double b[] = {820.0};
  const rt::Instant t0 = rt::mono_now();
  w.push(t0, a);
  rt::VirtualTime::advance_clock(30s);
  w.push(rt::mono_now(), b);
  rt::VirtualTime::advance_clock(30s);
  w.push(rt::mono_now(), {});  // t0 is exactly 60 s old: kept
  EXPECT_EQ(w.len(), 3u);
  rt::VirtualTime::advance_clock(1ns);
  EXPECT_EQ(w.len(), 3u);  // nothing happens without a push
  w.push(rt::mono_now(), {});
  EXPECT_EQ(w.values(), (std::vector<double>{820.0}));
  w.clear();
  EXPECT_EQ(w.len(), 0u);
  // Entries are filed under the instant given, not the clock.
  w.push(rt::mono_now() - 61s, b);
  EXPECT_EQ(w.len(), 0u);
}

// Long runs against a plain model of the window (every kept interval with its instant, the
// expired ones dropped from the front): expired entries are erased in bulk, so each push must
// still see exactly the last 60 s, whatever the number of intervals per push.
TEST(RrWindow, LongRunsKeepExactlyTheLastSixtySeconds) {
  struct Case {
    const char* label;
    std::chrono::milliseconds step;
    int per_push;
  } cases[] = {{"one interval every 800 ms", 800ms, 1},
               {"bursts of nine every 7 s", 7s, 9},
               {"pushes without intervals between", 500ms, 0},
               {"a gap longer than the window", 61s, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    rt::VirtualTime vt;
    RrWindow w;
    std::vector<std::pair<rt::Instant, double>> model;
    for (int i = 0; i < 600; ++i) {
      rt::VirtualTime::advance_clock(c.step);
      std::vector<double> rr;
      // Every fifth push carries one extra interval, so batch sizes vary. Values differ by push
      // and index, so any loss or reordering shows.
      for (int k = 0; k < (i % 5 == 4 ? c.per_push + 1 : c.per_push); ++k) rr.push_back(700.0 + i + k / 10.0);
      const rt::Instant now = rt::mono_now();
      w.push(now, rr);
      for (double v : rr) model.emplace_back(now, v);
      // The model drops only entries strictly older than now − max_age, the same inclusive
      // boundary as the window.
      std::erase_if(model, [&](const auto& e) { return e.first < now - RrWindow::max_age; });
      std::vector<double> expected;
      for (const auto& e : model) expected.push_back(e.second);
      ASSERT_EQ(w.values(), expected) << "push " << i;
      ASSERT_EQ(w.len(), expected.size());
    }
  }
}

class VitalsLoop : public ::testing::Test {
 protected:
  VitalsLoop() {
    // The wrapper sets loop_done only after vitals_task returns, which the channel-close test
    // checks.
    exec.spawn([](std::shared_ptr<VitalsProcessor> p, bool& done) -> rt::Task<void> {
      co_await vitals_task(p);
      done = true;
    }(proc, loop_done));
    // Lets the loop reach its first receive before any test sends.
    exec.run_until_idle();
  }
  ~VitalsLoop() override {
    hr_tx = rt::Broadcast<HrMeasurement>::Sender();  // ends the loop
    exec.run_until_idle();
  }

  // Sends the measurements, lets the loop run and returns the snapshots it broadcast.
  std::vector<VitalsSnapshot> feed(std::vector<HrMeasurement> ms) {
    for (auto& m : ms) hr_tx.send(std::move(m));
    exec.run_until_idle();
    return drain();
  }
  std::vector<VitalsSnapshot> drain() {
    std::vector<VitalsSnapshot> out;
    // try_recv returns at once, so this takes only what is already queued.
    for (auto r = out_rx.try_recv(); r.ok(); r = out_rx.try_recv()) out.push_back(*r.item);
    return out;
  }
  VitalsSnapshot feed_one(HrMeasurement m) {
    auto v = feed({std::move(m)});
    EXPECT_EQ(v.size(), 1u);
    // A default snapshot on an empty result lets the caller go on after the failed expectation.
    return v.empty() ? VitalsSnapshot{} : v.back();
  }
  std::size_t window_len() {
    return exec.block_on([](VitalsProcessor& p) -> rt::Task<std::size_t> {
      auto g = co_await p.state().lock();
      co_return g->rr_window.len();
    }(*proc));
  }
  // One heart-rate-only measurement a second until the score is calibrated.
  void calibrate(std::uint16_t bpm) {
    // Same schedule as BpmScore::calibrate: 31 heart-rate-only measurements over 30 s, the last of
    // which establishes the baseline.
    for (int i = 0; i <= 30; ++i) {
      if (i) exec.advance(1s);
      feed_one(meas(bpm));
    }
  }

  rt::VirtualTime vt;
  rt::LogCapture logs;
  rt::Runtime exec{rt::Runtime::manual()};
  rt::Broadcast<HrMeasurement>::Sender hr_tx = rt::Broadcast<HrMeasurement>::channel(256);
  std::shared_ptr<VitalsProcessor> proc = std::make_shared<VitalsProcessor>(hr_tx.subscribe());
  VitalsProcessor::VitalsReceiver out_rx = proc->subscribe();
  bool loop_done = false;
};

TEST_F(VitalsLoop, OneSnapshotPerMeasurementInOrderWithItsNumber) {
  auto a = meas(72, RrIntervals{812.5, 150.0});
  a.sensor_contact = true;
  a.energy_expended = 4660;
  auto b = meas(0);
  auto c = meas(300);
  const std::uint64_t seqs[] = {a.seq, b.seq, c.seq};
  auto out = feed({a, b, c});
  ASSERT_EQ(out.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(out[i].seq, seqs[i]);
  EXPECT_EQ(out[0].bpm, 72);
  EXPECT_TRUE(out[0].sensor_contact);
  EXPECT_EQ(out[0].energy_expended, 4660);
  // 150 ms fails the window's 200 ms bound but still appears in the snapshot.
  EXPECT_EQ(out[0].raw_rr, (RrIntervals{812.5, 150.0}));  // rejected values stay listed
  EXPECT_EQ(out[1].bpm, 0);
  EXPECT_FALSE(out[1].raw_rr);
  EXPECT_EQ(out[2].bpm, 300);
  // Only 812.5 from a passed the 200–2000 ms filter; b and c carried no intervals.
  EXPECT_EQ(window_len(), 1u);
}

// 29 intervals leave every metric absent. One more makes 30, and RMSSD becomes 100/√29, from the
// single 800→900 step among 29 differences.
TEST_F(VitalsLoop, MetricsAppearAtThirtyIntervalsInTheWindow) {
  auto first = feed_one(meas(75, rr_run(800, 29)));
  EXPECT_TRUE(first.raw_rr);
  EXPECT_FALSE(first.stress);
  EXPECT_FALSE(first.stress_band);
  EXPECT_FALSE(first.rmssd);
  EXPECT_FALSE(first.sdnn);
  EXPECT_FALSE(first.pnn50);

  auto second = feed_one(meas(75, RrIntervals{900}));
  ASSERT_TRUE(second.stress && second.rmssd && second.sdnn && second.pnn50);
  EXPECT_NEAR(*second.rmssd, 100 / std::sqrt(29.0), 1e-9);
  EXPECT_EQ(second.stress_band, stress_band(second.stress));
  EXPECT_EQ(second.raw_rr, (RrIntervals{900}));
}

TEST_F(VitalsLoop, OutOfRangeIntervalsStillPruneAndReuseTheWindow) {
  feed_one(meas(70, rr_run(800, 15)));
  // The second 15 go in 30 s after the first, so both batches stay within 60 s and the window
  // holds 30.
  exec.advance(30s);
  auto filled = feed_one(meas(70, rr_run(900, 15)));
  ASSERT_TRUE(filled.rmssd);
  logs.clear();

  // Nothing accepted, window kept: the same metrics again.
  auto rejected = feed_one(meas(70, RrIntervals{150.0, 2500.0}));
  EXPECT_EQ(rejected.raw_rr, (RrIntervals{150.0, 2500.0}));
  EXPECT_EQ(rejected.rmssd, filled.rmssd);
  EXPECT_EQ(rejected.stress, filled.stress);
  EXPECT_EQ(window_len(), 30u);
  ASSERT_EQ(logs.texts(VITALS_LOG_TARGET).size(), 1u);
  // The log counts the window's 30 intervals, not the two rejected ones of this measurement.
  EXPECT_EQ(logs.texts(VITALS_LOG_TARGET)[0].rfind("Vitals: bpm=70 has_rr=true rr_count=30 stress=Some(", 0), 0u);

  // 30 s later the first 15 are over 60 s old: the rejected measurement prunes them.
  exec.advance(30s + 1ms);
  auto pruned = feed_one(meas(70, RrIntervals{10.0}));
  EXPECT_EQ(window_len(), 15u);
  EXPECT_FALSE(pruned.stress);
  EXPECT_FALSE(pruned.rmssd);
}

TEST_F(VitalsLoop, DebugLineFormsOfStress) {
  feed_one(meas(72));
  feed_one(meas(72, RrIntervals{1000.0}));
  EXPECT_EQ(logs.texts(VITALS_LOG_TARGET), (std::vector<std::string>{
                                                "Vitals: bpm=72 has_rr=false rr_count=0 stress=None",
                                                "Vitals: bpm=72 has_rr=true rr_count=1 stress=None",
                                            }));
  logs.clear();
  feed_one(meas(72, rr_run(1000, 29)));  // 30 identical intervals: stress 0
  // Absent stress logs as None and a present one as Some(…), with zero printed as 0.0.
  EXPECT_EQ(logs.texts(VITALS_LOG_TARGET),
            (std::vector<std::string>{"Vitals: bpm=72 has_rr=true rr_count=30 stress=Some(0.0)"}));
  EXPECT_EQ(logs.count(rt::LogLevel::debug, VITALS_LOG_TARGET), 1u);
}

TEST_F(VitalsLoop, HeartRateOnlyScoreCalibratesAndResetsPerSession) {
  calibrate(60);
  auto s = feed_one(meas(60));
  ASSERT_TRUE(s.stress);
  // One more reading at the baseline gives the level part alone, 25/3, which falls in the low
  // band. RMSSD stays absent with no RR intervals.
  EXPECT_NEAR(*s.stress, 25.0 / 3, 1e-9);
  EXPECT_EQ(s.stress_band, StressBand::low);
  EXPECT_FALSE(s.rmssd);

  // Measurements with RR intervals never feed the heart-rate-only score, nor it the window.
  const std::size_t history_before = exec.block_on([](VitalsProcessor& p) -> rt::Task<std::size_t> {
    auto g = co_await p.state().lock();
    co_return g->bpm_score.history.size();
  }(*proc));
  // At 90 bpm with one interval, the window gains that interval while the heart-rate history size
  // stays the same.
  feed_one(meas(90, RrIntervals{800.0}));
  const std::size_t history_after = exec.block_on([](VitalsProcessor& p) -> rt::Task<std::size_t> {
    auto g = co_await p.state().lock();
    co_return g->bpm_score.history.size();
  }(*proc));
  EXPECT_EQ(history_after, history_before);
  EXPECT_EQ(window_len(), 1u);

  // reset empties the window and the score state, so again 31 readings over 30 s are needed before
  // a score appears.
  exec.block_on(proc->reset());
  EXPECT_EQ(window_len(), 0u);
  EXPECT_FALSE(feed_one(meas(60)).stress);
  for (int i = 1; i < 30; ++i) {
    exec.advance(1s);
    EXPECT_FALSE(feed_one(meas(60)).stress) << i;
  }
  exec.advance(1s);
  EXPECT_TRUE(feed_one(meas(60)).stress);
}

TEST_F(VitalsLoop, ZeroHeartRateAgainstAZeroBaselineIsNoScore) {
  calibrate(0);  // a strap without skin contact sends 0 bpm
  // Level, variability and trend all at their maximum against the zero baseline.
  auto up = feed_one(meas(70));
  // 70 against a 0 baseline: infinite ratio caps the level at 50, SD 35 of {0, 70} caps
  // variability, and a 70 bpm/s jump caps the trend.
  EXPECT_EQ(up.stress, 100.0);
  auto zero = feed_one(meas(0));
  // 0/0 makes the score NaN, which the snapshot carries as absent stress and no band.
  EXPECT_FALSE(zero.stress);
  EXPECT_FALSE(zero.stress_band);
  const auto j = rt::json::Value::parse(rt::json::text_of(zero));
  EXPECT_TRUE(j["stress"].is_null());
  EXPECT_TRUE(j["stressBand"].is_null());
}

TEST_F(VitalsLoop, ProcessesWithoutSubscribers) {
  out_rx = VitalsProcessor::VitalsReceiver();  // the only subscriber goes away
  hr_tx.send(meas(70, rr_run(800, 5)));
  hr_tx.send(meas(70, rr_run(800, 5)));
  exec.run_until_idle();
  // With nobody subscribed, both measurements are still processed: the window holds 10 intervals
  // and two debug lines are logged.
  EXPECT_EQ(window_len(), 10u);
  EXPECT_EQ(logs.count(rt::LogLevel::debug, VITALS_LOG_TARGET), 2u);
  // A subscriber sees only what is sent after it subscribed.
  out_rx = proc->subscribe();
  EXPECT_EQ(feed({meas(71)}).size(), 1u);
}

TEST_F(VitalsLoop, LaggedMeasurementsYieldNoSnapshot) {
  std::vector<std::uint64_t> seqs;
  for (int i = 0; i < 300; ++i) {
    auto m = meas(60);
    seqs.push_back(m.seq);
    hr_tx.send(std::move(m));
  }
  exec.run_until_idle();
  // 300 sends into 256 slots overwrite the oldest 44. The loop logs the lag, resumes at seqs[44]
  // and keeps running.
  EXPECT_TRUE(logs.contains(rt::LogLevel::warn, VITALS_LOG_TARGET, "HR broadcast lagged by 44 messages"));
  auto out = drain();
  ASSERT_EQ(out.size(), 256u);
  EXPECT_EQ(out.front().seq, seqs[44]);
  EXPECT_EQ(out.back().seq, seqs.back());
  EXPECT_FALSE(loop_done);
}

TEST_F(VitalsLoop, EndsWhenTheMeasurementChannelCloses) {
  hr_tx.send(meas(65));
  hr_tx = rt::Broadcast<HrMeasurement>::Sender();
  exec.run_until_idle();
  EXPECT_TRUE(loop_done);
  // The measurement sent before the close is processed before the loop ends and logs the close.
  EXPECT_EQ(drain().size(), 1u);  // what was sent before the close is still processed
  EXPECT_TRUE(logs.contains(rt::LogLevel::info, VITALS_LOG_TARGET,
                            "HR broadcast channel closed \u2014 stopping vitals processor"));
}

}  // namespace
