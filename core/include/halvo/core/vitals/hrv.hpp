#pragma once
// Heart-rate variability over the RR window, the Baevsky index and the two stress scores.
#include <deque>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "halvo/rt/time.hpp"

namespace halvo::core {

// Fewer intervals than this give no metrics at all.
inline constexpr std::size_t MIN_HRV_INTERVALS = 30;

struct HrvMetrics {
  std::optional<double> rmssd;    // ms
  std::optional<double> sdnn;     // ms, population standard deviation
  std::optional<double> pnn50;    // percent of successive differences above 50 ms
  std::optional<double> baevsky;  // index; not passed on to snapshots
  std::optional<double> stress;   // 0..100

  bool operator==(const HrvMetrics&) const = default;
};

// `rr`: intervals in ms, oldest first. Pure.
HrvMetrics compute_hrv_metrics(std::span<const double> rr);

// Stress index over 50 ms bins starting at the minimum; the lowest bin wins a tie for the
// mode. nullopt below 30 values or when the mode's centre is below 1 ms; 0 when the range is
// below 1 ms. Pure.
std::optional<double> baevsky_stress_index(std::span<const double> values);

// State of the score built from the heart rate alone (sensors without RR intervals).
struct BpmScoreState {
  std::deque<std::pair<rt::Instant, double>> history;  // oldest first, at most 120 s old
  std::vector<double> baseline_samples;                // until the baseline is set
  std::optional<double> baseline;
  bool established = false;

  void reset();
};

// Records `bpm` at the monotonic clock's now and returns the score, nullopt until the baseline
// (30 s and at least 10 samples) is established. A zero baseline is not guarded: the result
// may be NaN, which callers treat as no score.
std::optional<double> bpm_stress_score(BpmScoreState& state, double bpm);

}  // namespace halvo::core
