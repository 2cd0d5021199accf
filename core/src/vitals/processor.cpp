/*
 * Turns each heart-rate measurement into a VitalsSnapshot and publishes it. process_with pushes a
 * measurement's RR intervals into the shared RrWindow and computes HRV metrics over the whole
 * window, or falls back to bpm_stress_score when there are none; the band then follows from
 * whichever stress results. vitals_task reads the HR broadcast, runs process_with under the state
 * lock, moves the RR list into the snapshot and sends it on the vitals broadcast. reset() clears
 * both scoring states under that same lock, so it never interleaves with a measurement.
 */
#include "halvo/core/vitals/processor.hpp"

#include <cmath>

#include <fmt/format.h>

#include "halvo/rt/log.hpp"

namespace halvo::core {

namespace {
// Writes an optional stress as "Some(41.2)" or "None"; formatted only when the record is kept.
struct StressText {
  std::optional<double> v;
};
}  // namespace
}  // namespace halvo::core

template <>
struct fmt::formatter<halvo::core::StressText> : fmt::formatter<std::string_view> {
  auto format(const halvo::core::StressText& s, format_context& ctx) const {
    if (!s.v) return fmt::format_to(ctx.out(), "None");
    return fmt::format_to(ctx.out(), "Some({})", halvo::rt::json::format_double(*s.v));
  }
};

namespace halvo::core {

std::string_view band_text(StressBand b) {
  switch (b) {
    case StressBand::low: return "low";
    case StressBand::moderate: return "moderate";
    case StressBand::high_focus: return "highFocus";
    case StressBand::peak: return "peak";
  }
  // Reached only for a value that matches no enumerator.
  return "peak";
}

// Bounds are half-open: 24.99 is low, 25 is moderate, 74.99 is highFocus and 75 is peak. A missing
// or non-finite stress has no band.
std::optional<StressBand> stress_band(std::optional<double> stress) {
  if (!stress || !std::isfinite(*stress)) return std::nullopt;
  if (*stress < 25.0) return StressBand::low;
  if (*stress < 50.0) return StressBand::moderate;
  if (*stress < 75.0) return StressBand::high_focus;
  return StressBand::peak;
}

namespace {
using rt::json::Writer;

void rr_array(Writer& w, const std::optional<RrIntervals>& rr) {
  // A missing RR list is written as null; an empty list is written as [].
  if (!rr) return w.null();
  w.begin_array();
  for (double r : *rr) w.number(r);  // non-finite as null
  w.end_array();
}

// Each entry pairs a JSON key with a lambda that writes one snapshot field; seq has no entry.
constexpr rt::json::Member<VitalsSnapshot> MEMBERS[] = {
    {"bpm", [](Writer& w, const VitalsSnapshot& v) { w.unsigned_number(v.bpm); }},
    {"rawRr", [](Writer& w, const VitalsSnapshot& v) { rr_array(w, v.raw_rr); }},
    {"sensorContact", [](Writer& w, const VitalsSnapshot& v) { w.boolean(v.sensor_contact); }},
    {"energyExpended", [](Writer& w, const VitalsSnapshot& v) { w.optional_unsigned(v.energy_expended); }},
    {"stress", [](Writer& w, const VitalsSnapshot& v) { w.optional_number(v.stress); }},
    {"stressBand",
     [](Writer& w, const VitalsSnapshot& v) { v.stress_band ? w.string(band_text(*v.stress_band)) : w.null(); }},
    {"rmssd", [](Writer& w, const VitalsSnapshot& v) { w.optional_number(v.rmssd); }},
    {"sdnn", [](Writer& w, const VitalsSnapshot& v) { w.optional_number(v.sdnn); }},
    {"pnn50", [](Writer& w, const VitalsSnapshot& v) { w.optional_number(v.pnn50); }},
};
}  // namespace

void write_json(Writer& w, const VitalsSnapshot& v) { rt::json::write_members<MEMBERS>(w, v); }

// Compacts the storage, appends the in-range intervals stamped with `at`, then moves head_ past
// entries older than max_age. The cutoff is measured from the current clock, not from `at`.
void RrWindow::push(rt::Instant at, std::span<const double> intervals) {
  // The expired prefix is erased only once it makes up at least half the storage: 100 stored with
  // head_ = 50 erases 50 and resets head_ to 0.
  if (head_ > 0 && head_ * 2 >= at_.size()) {
    const auto expired = static_cast<std::ptrdiff_t>(head_);
    at_.erase(at_.begin(), at_.begin() + expired);
    rr_ms_.erase(rr_ms_.begin(), rr_ms_.begin() + expired);
    head_ = 0;
  }
  for (double v : intervals)
    if (v >= MIN_RR_MS && v <= MAX_RR_MS) {  // NaN fails both
      at_.push_back(at);
      rr_ms_.push_back(v);
    }
  const rt::Instant now = rt::mono_now();
  // Without this early return, subtracting max_age would go before the clock's epoch.
  if (now.time_since_epoch() < max_age) return;  // the clock is younger than the window
  const rt::Instant cutoff = now - max_age;
  while (head_ < at_.size() && at_[head_] < cutoff) ++head_;
}

// Returns a copy of the live entries that view() exposes.
std::vector<double> RrWindow::values() const {
  const auto v = view();
  return {v.begin(), v.end()};
}

namespace {
// Everything but `raw_rr`, which the caller copies or moves from the measurement.
VitalsSnapshot process_with(VitalsState& st, const HrMeasurement& m) {
  VitalsSnapshot s;
  s.bpm = m.bpm;
  s.sensor_contact = m.sensor_contact;
  s.energy_expended = m.energy_expended;
  s.seq = m.seq;
  if (m.rr_intervals) {
    st.rr_window.push(m.timestamp, *m.rr_intervals);
    // The metrics cover the whole window after this push, not just the new intervals.
    const HrvMetrics h = compute_hrv_metrics(st.rr_window.view());
    s.stress = h.stress;
    s.rmssd = h.rmssd;
    s.sdnn = h.sdnn;
    s.pnn50 = h.pnn50;
  } else {
    // Without RR data, stress comes only from the bpm history and its baseline; the HRV fields
    // stay unset.
    s.stress = bpm_stress_score(st.bpm_score, static_cast<double>(m.bpm));
  }
  // A non-finite score (0 bpm against a zero baseline) is no score: the overlay must not show
  // a peak while a strap has lost skin contact.
  if (s.stress && !std::isfinite(*s.stress)) s.stress.reset();
  s.stress_band = stress_band(s.stress);
  rt::log_debug(VITALS_LOG_TARGET, "Vitals: bpm={} has_rr={} rr_count={} stress={}", s.bpm, m.rr_intervals.has_value(),
                st.rr_window.len(), StressText{s.stress});
  return s;
}
}  // namespace

// The RR list is copied because the measurement is const here; vitals_task moves it instead.
VitalsSnapshot process_measurement(VitalsState& state, const HrMeasurement& m) {
  VitalsSnapshot s = process_with(state, m);
  s.raw_rr = m.rr_intervals;
  return s;
}

VitalsProcessor::VitalsProcessor(HrReceiver hr_rx)
    : vitals_tx_(rt::Broadcast<VitalsSnapshot>::channel(VITALS_CHANNEL_CAPACITY)), hr_rx_(std::move(hr_rx)) {}

// Taking the state lock keeps this from running in the middle of process_with inside vitals_task.
rt::Task<void> VitalsProcessor::reset() {
  auto g = co_await state_.lock();
  g->rr_window.clear();
  g->bpm_score.reset();
}

rt::Task<void> vitals_task(std::shared_ptr<VitalsProcessor> p) {
  // The receiver lock is held for as long as the loop runs.
  auto rx = co_await p->hr_rx_.lock();
  for (;;) {
    auto r = co_await rx->recv();
    // Messages lost to lag are only logged; the loop carries on with the next one.
    if (r.kind == rt::Recv<HrMeasurement>::lagged) {
      rt::log_warn(VITALS_LOG_TARGET, "HR broadcast lagged by {} messages", r.missed);
      continue;
    }
    if (r.kind == rt::Recv<HrMeasurement>::closed) {
      rt::log_info(VITALS_LOG_TARGET, "HR broadcast channel closed \u2014 stopping vitals processor");
      co_return;
    }
    if (!r.item) continue;
    VitalsSnapshot snap;
    {
      auto st = co_await p->state_.lock();
      snap = process_with(*st, *r.item);
    }
    snap.raw_rr = std::move(r.item->rr_intervals);  // the received copy is ours
    p->vitals_tx_.send(std::move(snap));
  }
}

}  // namespace halvo::core
