/*
 * Computes heart-rate-variability metrics from a window of RR intervals in milliseconds, and a
 * fallback stress score from heart rate alone. compute_hrv_metrics derives RMSSD, SDNN, pNN50 and
 * a Baevsky index, which comes from a 50 ms histogram built by mode_bin, and maps RMSSD to a
 * 0..100 stress value. bpm_stress_score keeps a 120 s history and a baseline in BpmScoreState, and
 * sums a level part, a variability part and a trend part. The bounding helpers leave NaN
 * untouched, so a non-finite score reaches the caller instead of being hidden inside a range.
 */
#include "halvo/core/vitals/hrv.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

#include "halvo/rt/saturate.hpp"

namespace halvo::core {

namespace {

// Width of each histogram bin; half of it also places the mode at its bin's midpoint.
constexpr double BIN_MS = 50.0;

// Bounds that replace the value only when the comparison holds, so NaN passes through.
double raise_to(double v, double lo) { return v < lo ? lo : v; }
double lower_to(double v, double hi) { return v > hi ? hi : v; }
double clamp_keep_nan(double v, double lo, double hi) { return lower_to(raise_to(v, lo), hi); }

// Bin index of v counted from min in 50 ms steps: v = 812, min = 700 gives q = 2.24, which is bin
// 2.
std::int32_t bin_of(double v, double min) {
  const double q = (v - min) / BIN_MS;
  // Truncation is the floor of a non-negative quotient; std::floor is a library call here.
  if (q >= 0.0 && q < 2147483647.0) return static_cast<std::int32_t>(q);
  // Reached for a negative quotient or one beyond the int32 range, which is floored and then
  // saturated to that range.
  return rt::saturating_cast<std::int32_t>(std::floor(q));
}

// The mode bin and its count; the lowest bin number wins a tie.
std::pair<std::int32_t, std::size_t> mode_bin(std::span<const double> values, double min, double max) {
  // Window values span at most 1800 ms (37 bins); a fixed table covers that without allocating.
  constexpr std::int32_t TABLE = 64;
  // When the top bin fits the 64-entry table, counting needs no allocation; otherwise the sorted
  // fallback below is used.
  const std::int32_t top = bin_of(max, min);
  if (top >= 0 && top < TABLE) {
    std::array<std::size_t, TABLE> counts{};
    for (double v : values) {
      // The clamp keeps every index inside the counted range 0..top, even for a value whose
      // quotient falls outside it.
      std::int32_t b = std::clamp(bin_of(v, min), 0, top);
      ++counts[static_cast<std::size_t>(b)];
    }
    std::int32_t best = 0;
    // A strict comparison keeps the earlier, lower bin when counts tie.
    for (std::int32_t b = 1; b <= top; ++b)
      if (counts[static_cast<std::size_t>(b)] > counts[static_cast<std::size_t>(best)]) best = b;
    return {best, counts[static_cast<std::size_t>(best)]};
  }
  // Runs of equal bins are met in ascending order, and only a strictly longer run replaces the
  // best, so ties again go to the lowest bin.
  std::vector<std::int32_t> bins;
  bins.reserve(values.size());
  for (double v : values) bins.push_back(bin_of(v, min));
  std::sort(bins.begin(), bins.end());
  std::pair<std::int32_t, std::size_t> best{bins.front(), 0};
  for (std::size_t i = 0; i < bins.size();) {
    std::size_t j = i;
    while (j < bins.size() && bins[j] == bins[i]) ++j;
    if (j - i > best.second) best = {bins[i], j - i};
    i = j;
  }
  return best;
}

}  // namespace

// AMo in percent divided by twice Mo times the range, with Mo and the range converted to seconds.
// There is no result with fewer than MIN_HRV_INTERVALS values.
std::optional<double> baevsky_stress_index(std::span<const double> values) {
  if (values.size() < MIN_HRV_INTERVALS) return std::nullopt;
  double min = values.front(), max = values.front();
  for (double v : values) {
    min = std::min(min, v);
    max = std::max(max, v);
  }
  const double range = max - min;
  // A range under 1 ms means the intervals are practically equal; 0 is returned instead of
  // dividing by a near-zero range.
  if (range < 1.0) return 0.0;
  const auto [bin, count] = mode_bin(values, min, max);
  // Midpoint of the mode bin: min 700 and bin 2 give 700 + 100 + 25 = 825 ms.
  const double mo = min + static_cast<double>(bin) * BIN_MS + BIN_MS / 2.0;
  if (mo < 1.0) return std::nullopt;
  const double amo = static_cast<double>(count) / static_cast<double>(values.size()) * 100.0;
  // Example: 12 of 30 values in the mode bin give AMo 40; Mo 825 ms and range 300 ms give 40 /
  // (1.65 × 0.3) ≈ 80.8.
  return amo / ((mo / 1000.0 * 2.0) * (range / 1000.0));
}

// With fewer than MIN_HRV_INTERVALS values, every field keeps the default of HrvMetrics.
HrvMetrics compute_hrv_metrics(std::span<const double> x) {
  HrvMetrics m;
  const std::size_t n = x.size();
  if (n < MIN_HRV_INTERVALS) return m;

  double sum = 0.0;
  for (double v : x) sum += v;
  const double mean = sum / static_cast<double>(n);
  double sq_dev = 0.0;
  for (double v : x) sq_dev += (v - mean) * (v - mean);

  double sum_d2 = 0.0;
  std::size_t over50 = 0;
  for (std::size_t i = 0; i + 1 < n; ++i) {
    const double d = x[i + 1] - x[i];
    sum_d2 += d * d;
    if (std::abs(d) > 50.0) ++over50;
  }
  const double pairs = static_cast<double>(n - 1);
  const double msd = sum_d2 / pairs;

  m.rmssd = std::sqrt(msd);
  // Population deviation: the sum is divided by n, not n - 1.
  m.sdnn = std::sqrt(sq_dev / static_cast<double>(n));
  m.pnn50 = static_cast<double>(over50) / pairs * 100.0;
  m.baevsky = baevsky_stress_index(x);
  if (msd > 0.0) {
    // Stress is 100 - 100·ln(RMSSD)/6.5. RMSSD 20 ms gives about 53.9, RMSSD 1 ms gives 100, and
    // anything above e^6.5 ms goes negative and is raised to 0.
    double s = std::log(std::sqrt(msd)) / -6.5 * 100.0 + 100.0;
    m.stress = clamp_keep_nan(s, 0.0, 100.0);
  } else if (m.baevsky) {
    m.stress = clamp_keep_nan(*m.baevsky / 5.0, 0.0, 100.0);
  }
  return m;
}

void BpmScoreState::reset() {
  history.clear();
  baseline_samples.clear();
  baseline.reset();
  established = false;
}

// The baseline is the mean of all samples gathered until the history spans at least 30 s and holds
// at least 10 samples. After that it stays fixed until reset().
std::optional<double> bpm_stress_score(BpmScoreState& st, double bpm) {
  using namespace std::chrono;
  const rt::Instant now = rt::mono_now();
  st.history.emplace_back(now, bpm);
  while (now - st.history.front().first > seconds(120)) st.history.pop_front();

  if (!st.established) {
    st.baseline_samples.push_back(bpm);
    if (now - st.history.front().first >= seconds(30) && st.baseline_samples.size() >= 10) {
      double sum = 0.0;
      for (double b : st.baseline_samples) sum += b;
      st.baseline = sum / static_cast<double>(st.baseline_samples.size());
      st.established = true;
    }
  }
  // No score is given until the baseline exists.
  if (!st.baseline) return std::nullopt;

  // Level, 0..50: the heart rate against the baseline.
  double r = bpm / *st.baseline;
  // The ratio is bounded to 0.8..2.0 and scaled to 0..50. A baseline of 70 and 84 bpm give r =
  // 1.2, so the level is 0.4 / 1.2 × 50 ≈ 16.7.
  r = clamp_keep_nan(r, 0.8, 2.0);
  const double level = clamp_keep_nan((r - 0.8) / 1.2 * 50.0, 0.0, 50.0);

  // Variability, 0..25: spread of the recent heart rates.
  const std::size_t m = st.history.size();
  double sd = 0.0;
  if (m >= 2) {
    double sum = 0.0;
    for (const auto& e : st.history) sum += e.second;
    const double mean = sum / static_cast<double>(m);
    double sq = 0.0;
    for (const auto& e : st.history) sq += (e.second - mean) * (e.second - mean);
    sd = std::sqrt(sq / static_cast<double>(m));
  }
  // A spread of 5 bpm or more gives the full 25; a spread of 2 bpm gives 10.
  const double variability = clamp_keep_nan(sd / 5.0 * 25.0, 0.0, 25.0);

  // Trend, 0..25: how fast the heart rate moved over the last 5 s.
  double trend = 0.0;
  // The slope runs from the oldest sample within 5 s of the latest to the latest, and each bpm/s
  // counts 12.5. A span under 0.1 s leaves the trend at 0.
  if (m >= 2) {
    const rt::Instant t_last = st.history.back().first;
    auto first = st.history.end();
    std::size_t recent = 0;
    for (auto it = st.history.begin(); it != st.history.end(); ++it) {
      if (t_last - it->first <= seconds(5)) {
        if (first == st.history.end()) first = it;
        ++recent;
      }
    }
    if (recent >= 2) {
      const auto& last = st.history.back();
      const double dt = rt::secs_f64(last.first - first->first);
      if (dt >= 0.1) trend = std::abs((last.second - first->second) / dt) * 0.5 * 25.0;
      trend = lower_to(trend, 25.0);
    }
  }

  // The total is capped at 100. A NaN part, from a zero baseline, passes through as NaN.
  return lower_to(trend + (variability + level), 100.0);
}

}  // namespace halvo::core
