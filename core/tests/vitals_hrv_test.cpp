/*
 * Tests the HRV metrics over RR-interval series, the Baevsky index's 50 ms binning and the
 * heart-rate-only stress score, against hand-worked numbers. series and alternating build the
 * inputs, and expect_near_opt demands that got and want are both present or both absent before
 * comparing them. The BpmScore fixture runs on virtual time. calibrate feeds one sample a second
 * for 30 s to set the baseline, then waits 121 s so the history is empty. run feeds timed steps
 * and returns the last score.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "halvo/core/vitals/hrv.hpp"
#include "halvo/rt/testing.hpp"

using namespace halvo;
using namespace halvo::core;
using namespace std::chrono_literals;

namespace {

// series({{800, 2}, {900, 1}}) gives {800, 800, 900}.
std::vector<double> series(std::initializer_list<std::pair<double, int>> runs) {
  std::vector<double> v;
  for (auto [value, n] : runs) v.insert(v.end(), static_cast<std::size_t>(n), value);
  return v;
}

// alternating(a, b, 4) gives {a, b, a, b}.
std::vector<double> alternating(double a, double b, int n) {
  std::vector<double> v;
  for (int i = 0; i < n; ++i) v.push_back(i % 2 ? b : a);
  return v;
}

void expect_near_opt(const char* what, std::optional<double> got, std::optional<double> want, double tol) {
  SCOPED_TRACE(what);
  // ASSERT returns from this helper only, so the other metrics of the case are still checked.
  ASSERT_EQ(got.has_value(), want.has_value());
  if (want) {
    EXPECT_NEAR(*got, *want, tol);
  }
}

TEST(HrvMetrics, Vectors) {
  const auto none = std::optional<double>();
  struct Case {
    const char* name;
    std::vector<double> rr;
    std::optional<double> rmssd, sdnn, pnn50, baevsky, stress;
  } cases[] = {
      {"20 x 800 then 10 x 900", series({{800, 20}, {900, 10}}), 18.5695, 47.1405, 3.4483, 404.0404, 55.0535},
      {"29 intervals give nothing", series({{800, 19}, {900, 10}}), none, none, none, none, none},
      {"identical intervals", series({{800, 30}}), 0.0, 0.0, 0.0, 0.0, 0.0},
      {"a difference of exactly 50 ms does not count", series({{800, 15}, {850, 15}}), 9.2848, 25.0, 0.0,
       // bins 0 and 1 tie at 15: the lowest wins, Mo 825, AMo 50 %, range 50 ms
       50.0 / (2 * 0.825 * 0.05), 100.0 - 100.0 * std::log(std::sqrt(2500.0 / 29)) / 6.5},
      {"50.001 ms counts", series({{800, 15}, {850.001, 15}}), 50.001 / std::sqrt(29.0), 25.0005, 100.0 / 29,
       50.0 / (2 * 0.825 * 0.050001),
       100.0 - 100.0 * std::log(std::sqrt(50.001 * 50.001 / 29)) / 6.5},
      {"RMSSD of 1 ms or less is full stress", alternating(800, 800.5, 30), 0.5, 0.25, 0.0, 0.0, 100.0},
      {"RMSSD above e^6.5 ms is no stress", alternating(200, 2000, 30), 1800.0, 900.0, 100.0,
       50.0 / (2 * 0.225 * 1.8), 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const HrvMetrics m = compute_hrv_metrics(c.rr);
    // The 5e-5 tolerance matches the four decimals of the expected values.
    expect_near_opt("rmssd", m.rmssd, c.rmssd, 5e-5);
    expect_near_opt("sdnn", m.sdnn, c.sdnn, 5e-5);
    expect_near_opt("pnn50", m.pnn50, c.pnn50, 5e-5);
    expect_near_opt("baevsky", m.baevsky, c.baevsky, 5e-5);
    expect_near_opt("stress", m.stress, c.stress, 5e-5);
  }
}

// Bins are 50 ms wide from the minimum, and the index is AMo % / (2 · Mo · range), with the mode
// bin's centre Mo and the range both in seconds. For the 800/900 tie: 50 / (2 · 0.825 · 0.1) ≈
// 303.03. A mode centre of −75 ms, as in the last case, gives no value.
TEST(BaevskyIndex, Binning) {
  struct Case {
    const char* name;
    std::vector<double> values;
    std::optional<double> want;
  } cases[] = {
      {"fewer than 30 values", series({{800, 29}}), std::nullopt},
      {"range below 1 ms is zero", series({{800, 15}, {800.9, 15}}), 0.0},
      // Exactly 50 ms above the minimum opens bin 1: mode bin 1 (20 of 30), Mo 875.
      {"50 ms above the minimum is bin 1", series({{800, 10}, {850, 20}}), (20.0 / 30 * 100) / (2 * 0.875 * 0.05)},
      // Just below stays in bin 0 with the minimum: mode bin 0 (30 of 30), Mo 825.
      {"49.999 ms above the minimum is bin 0", series({{800, 10}, {849.999, 20}}), 100.0 / (2 * 0.825 * 0.049999)},
      {"a tie takes the lowest bin", series({{800, 15}, {900, 15}}), 50.0 / (2 * 0.825 * 0.1)},
      {"a tie across a wide range takes the lowest bin", series({{100, 15}, {9000, 15}}), 50.0 / (2 * 0.125 * 8.9)},
      {"mode centre below 1 ms", series({{-100, 20}, {0, 10}}), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_near_opt("index", baevsky_stress_index(c.values), c.want, 1e-6);
  }
}

// The heart-rate-only score: calibrated at 60 bpm once a second for 30 s, then 121 s of silence
// so the history holds only what each case adds.
struct Step {
  // Delay on the virtual clock before this step's call.
  std::chrono::milliseconds after;
  double bpm;
};

class BpmScore : public ::testing::Test {
 protected:
  rt::VirtualTime vt;
  BpmScoreState st;

  // Calls at 0, 1 … 30 s: 31 samples spanning 30 s. The 121 s wait that follows ages every
  // calibration entry past the 120 s history limit.
  void calibrate(double bpm = 60) {
    for (int i = 0; i <= 30; ++i) {
      if (i) rt::VirtualTime::advance_clock(1s);
      last = bpm_stress_score(st, bpm);
    }
    ASSERT_TRUE(st.established);
    rt::VirtualTime::advance_clock(121s);
  }
  std::optional<double> run(const std::vector<Step>& steps) {
    for (const auto& s : steps) {
      rt::VirtualTime::advance_clock(s.after);
      last = bpm_stress_score(st, s.bpm);
    }
    return last;
  }
  std::optional<double> last;
};

TEST_F(BpmScore, CalibrationNeedsThirtySecondsAndTenSamples) {
  for (int i = 0; i < 30; ++i) {
    EXPECT_FALSE(bpm_stress_score(st, 60)) << "call " << i;
    rt::VirtualTime::advance_clock(1s);
  }
  // The oldest entry is now 30 s old and 31 samples were collected.
  auto s = bpm_stress_score(st, 60);
  ASSERT_TRUE(s);
  // At the baseline only the level part counts: (60/60 − 0.8)/1.2 · 50 = 25/3. The 31 equal
  // entries give no variability and no trend.
  EXPECT_NEAR(*s, 25.0 / 3, 1e-9);
  EXPECT_EQ(st.baseline, 60.0);
  EXPECT_TRUE(st.baseline_samples.size() == 31);

  // Old enough but too few samples: one call, 30 s later eight more one second apart.
  st.reset();
  EXPECT_FALSE(bpm_stress_score(st, 60));
  rt::VirtualTime::advance_clock(30s);
  for (int i = 2; i <= 9; ++i) {
    EXPECT_FALSE(bpm_stress_score(st, 60)) << "sample " << i;
    rt::VirtualTime::advance_clock(1s);
  }
  EXPECT_TRUE(bpm_stress_score(st, 60));  // the tenth sample
}

TEST_F(BpmScore, BaselineIsTheMeanOfEverySampleAndIsKept) {
  for (int i = 0; i <= 30; ++i) {
    if (i) rt::VirtualTime::advance_clock(1s);
    // Even i gives 50 and odd gives 70: 16 and 15 samples over the 31 calls.
    bpm_stress_score(st, i % 2 ? 70 : 50);  // 16 x 50, 15 x 70
  }
  ASSERT_TRUE(st.baseline);
  EXPECT_NEAR(*st.baseline, (16 * 50.0 + 15 * 70.0) / 31, 1e-9);
  const double b = *st.baseline;
  rt::VirtualTime::advance_clock(1s);
  bpm_stress_score(st, 150);
  // Once established, the baseline neither moves nor gains samples, even after a 150 bpm reading.
  EXPECT_EQ(st.baseline, b);
  EXPECT_TRUE(st.baseline_samples.size() == 31);
}

// Three parts: the level (bpm/baseline − 0.8)/1.2 · 50, clamped to 0…50; variability, 5 per bpm of
// the history's population SD, capped at 25; and trend, 12.5 per bpm/s from the oldest entry
// within 5 s, capped at 25. For the 50, 60, 61, 62 case: slope 2/5 gives 5, and SD √(92.75/4) ≈
// 4.82 gives ≈ 24.08.
TEST_F(BpmScore, Components) {
  // The level at 62 bpm, a ratio of about 1.0333 to the 60 baseline.
  const double level_1_0333 = (62.0 / 60 - 0.8) / 1.2 * 50;
  struct Case {
    const char* name;
    std::vector<Step> steps;
    double want;
  } cases[] = {
      {"at the baseline", {{0ms, 60}}, 25.0 / 3},
      {"level at 0.8 x baseline is 0", {{0ms, 48}}, 0.0},
      {"level below 0.8 x baseline is 0", {{0ms, 30}}, 0.0},
      {"level at 1.5 x baseline", {{0ms, 90}}, 0.7 / 1.2 * 50},
      {"level at 2 x baseline is 50", {{0ms, 120}}, 50.0},
      {"level above 2 x baseline is 50", {{0ms, 250}}, 50.0},
      // Entries more than 5 s apart have no trend; sd 1 gives variability 5, sd 5 the full 25.
      {"variability", {{0ms, 60}, {6s, 62}}, 5.0 + level_1_0333},
      {"variability is capped at 25", {{0ms, 50}, {6s, 70}}, 25.0 + (70.0 / 60 - 0.8) / 1.2 * 50},
      {"trend of 1 bpm per second", {{0ms, 60}, {1s, 61}}, 12.5 + 2.5 + (61.0 / 60 - 0.8) / 1.2 * 50},
      {"2 bpm per second is the full trend", {{0ms, 60}, {1s, 62}}, 25.0 + 5.0 + level_1_0333},
      {"falling trend counts the same", {{0ms, 62}, {1s, 60}}, 25.0 + 5.0 + 25.0 / 3},
      {"trend is capped at 25", {{0ms, 60}, {100ms, 62}}, 25.0 + 5.0 + level_1_0333},
      {"entries under 0.1 s apart give no trend", {{0ms, 60}, {99ms, 62}}, 5.0 + level_1_0333},
      {"the 5 s trend window is inclusive", {{0ms, 60}, {5s, 70}}, 25.0 + 25.0 + (70.0 / 60 - 0.8) / 1.2 * 50},
      {"just past 5 s gives no trend", {{0ms, 60}, {5001ms, 62}}, 5.0 + level_1_0333},
      // Recent entries: 60 at 3 s to 62 at 8 s; the 50 at 0 s is older than 5 s.
      {"trend runs from the oldest recent entry", {{0ms, 50}, {3s, 60}, {2s, 61}, {3s, 62}},
       2.0 / 5 * 12.5 + std::sqrt(92.75 / 4) / 5 * 25 + level_1_0333},
      {"an entry exactly 120 s old still counts", {{0ms, 70}, {120s, 60}}, 25.0 + 25.0 / 3},
      {"an entry over 120 s old is dropped", {{0ms, 70}, {120001ms, 60}}, 25.0 / 3},
      {"every part at its maximum gives 100", {{0ms, 40}, {1s, 240}}, 100.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Reset and recalibrate per case, so no history carries over between cases.
    st.reset();
    calibrate();
    auto got = run(c.steps);
    ASSERT_TRUE(got);
    EXPECT_NEAR(*got, c.want, 1e-9);
  }
}

TEST_F(BpmScore, ZeroBaselineIsNotGuarded) {
  calibrate(0);
  EXPECT_EQ(st.baseline, 0.0);
  auto up = run({{0ms, 70}});
  ASSERT_TRUE(up);
  EXPECT_EQ(*up, 50.0);  // r is infinite, lowered to 2
  rt::VirtualTime::advance_clock(121s);
  // After 121 s the 70 entry has aged out, leaving 0 against a 0 baseline. 0/0 is NaN, and the
  // score comes back as NaN, not absent.
  auto zero = run({{0ms, 0}});
  ASSERT_TRUE(zero);
  EXPECT_TRUE(std::isnan(*zero));
}

TEST_F(BpmScore, ResetStartsCalibrationAgain) {
  calibrate();
  st.reset();
  EXPECT_TRUE(st.history.empty());
  EXPECT_TRUE(st.baseline_samples.empty());
  EXPECT_FALSE(st.baseline);
  EXPECT_FALSE(st.established);
  EXPECT_FALSE(bpm_stress_score(st, 60));
}

}  // namespace
