#pragma once
// The vitals processor: one VitalsSnapshot per HrMeasurement, over a 60 s RR window.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "halvo/core/ble/measurement.hpp"
#include "halvo/core/vitals/hrv.hpp"
#include "halvo/rt/broadcast.hpp"
#include "halvo/rt/json.hpp"
#include "halvo/rt/sync.hpp"
#include "halvo/rt/time.hpp"

namespace halvo::core {

inline constexpr std::string_view VITALS_LOG_TARGET = "halvo_core::vitals::processor";
inline constexpr std::size_t VITALS_CHANNEL_CAPACITY = 256;

enum class StressBand { low, moderate, high_focus, peak };

// "low", "moderate", "highFocus", "peak".
std::string_view band_text(StressBand b);
// low < 25 <= moderate < 50 <= highFocus < 75 <= peak. nullopt for an absent or non-finite
// stress (a non-finite value is no score).
std::optional<StressBand> stress_band(std::optional<double> stress);

struct VitalsSnapshot {
  std::uint16_t bpm = 0;
  std::optional<RrIntervals> raw_rr;  // as parsed, including rejected values
  bool sensor_contact = false;
  std::optional<std::uint16_t> energy_expended;
  std::optional<double> stress;
  std::optional<StressBand> stress_band;  // absent exactly when `stress` is
  std::optional<double> rmssd;
  std::optional<double> sdnn;
  std::optional<double> pnn50;
  // The `seq` of the measurement this snapshot was made from. Never serialised.
  std::uint64_t seq = 0;

  bool operator==(const VitalsSnapshot&) const = default;
};

// The nine keys in declaration order, absent and non-finite values as null.
void write_json(rt::json::Writer& w, const VitalsSnapshot& v);

// RR intervals of the last 60 s; entries of one measurement share its instant.
class RrWindow {
 public:
  static constexpr std::chrono::seconds max_age{60};
  static constexpr double MIN_RR_MS = 200.0;
  static constexpr double MAX_RR_MS = 2000.0;

  // Appends the values within [200, 2000] ms (NaN rejected), then drops entries older than
  // 60 s before the monotonic clock's now.
  void push(rt::Instant at, std::span<const double> intervals);
  std::vector<double> values() const;
  // The same in place, valid until the next push or clear.
  std::span<const double> view() const { return {rr_ms_.data() + head_, len()}; }
  std::size_t len() const { return rr_ms_.size() - head_; }
  void clear() {
    at_.clear();
    rr_ms_.clear();
    head_ = 0;
  }

 private:
  // Instants and values side by side, so the metrics read the values where they are. Entries
  // before head_ are expired; they are erased in bulk, so the vectors keep their capacity and
  // the window allocates nothing in steady state.
  std::vector<rt::Instant> at_;
  std::vector<double> rr_ms_;
  std::size_t head_ = 0;
};

struct VitalsState {
  RrWindow rr_window;
  BpmScoreState bpm_score;
};

// Builds the snapshot of one measurement and advances `state` (the vitals loop's step).
VitalsSnapshot process_measurement(VitalsState& state, const HrMeasurement& m);

class VitalsProcessor {
 public:
  using HrReceiver = rt::Broadcast<HrMeasurement>::Receiver;
  using VitalsReceiver = rt::Broadcast<VitalsSnapshot>::Receiver;

  explicit VitalsProcessor(HrReceiver hr_rx);

  // Receives the snapshots sent after the call.
  VitalsReceiver subscribe() const { return vitals_tx_.subscribe(); }
  // Empties the RR window and the heart-rate-only score (each session start).
  rt::Task<void> reset();
  // The calculation state under its lock.
  rt::Locked<VitalsState>& state() { return state_; }

 private:
  friend rt::Task<void> vitals_task(std::shared_ptr<VitalsProcessor> p);

  rt::Broadcast<VitalsSnapshot>::Sender vitals_tx_;
  rt::Locked<HrReceiver> hr_rx_;
  rt::Locked<VitalsState> state_;
};

// Runs until the measurement broadcast closes.
rt::Task<void> vitals_task(std::shared_ptr<VitalsProcessor> p);

}  // namespace halvo::core
