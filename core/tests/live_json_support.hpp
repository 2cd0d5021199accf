/*
 * Builds each record as an ordered tree whose keys are inserted in the order the writers emit
 * them, so the dumped text can be compared byte for byte. monitor_tree nests the link, vitals and
 * timer trees under ble, vitals and session.
 */
#pragma once
// The live records (link state, vitals, timer, monitor snapshot) as nlohmann trees: the
// reference the direct writers are compared with. The program itself writes them only through
// rt::json::Writer.
#include <cmath>

#include "halvo/core/ble/state.hpp"
#include "halvo/core/monitor/monitor.hpp"
#include "halvo/core/timer/timer.hpp"
#include "halvo/core/vitals/processor.hpp"
#include "halvo/rt/json.hpp"

namespace halvo::core::testing {

using Tree = rt::json::Ordered;

// Absent values become null. So do NaN and infinities, which JSON cannot hold; the check applies
// only to floating-point types.
template <class T>
Tree optional_tree(const std::optional<T>& v) {
  if (!v) return nullptr;
  if constexpr (std::is_floating_point_v<T>) {
    if (!std::isfinite(*v)) return nullptr;
  }
  return *v;
}

inline Tree ble_tree(const BleStatePayload& p) {
  Tree j = Tree::object();
  j["status"] = p.status;
  j["deviceName"] = optional_tree(p.device_name);
  j["address"] = optional_tree(p.address);
  j["reconnectingSecs"] = optional_tree(p.reconnecting_secs);
  return j;
}

inline Tree vitals_tree(const VitalsSnapshot& v) {
  Tree j = Tree::object();
  j["bpm"] = v.bpm;
  if (v.raw_rr) {
    Tree a = Tree::array();
    // Each interval is checked on its own, so a non-finite entry becomes null inside the array. A
    // missing list is null, while an empty list stays [].
    for (double r : *v.raw_rr) a.push_back(std::isfinite(r) ? Tree(r) : Tree(nullptr));
    j["rawRr"] = std::move(a);
  } else {
    j["rawRr"] = nullptr;
  }
  j["sensorContact"] = v.sensor_contact;
  j["energyExpended"] = optional_tree(v.energy_expended);
  j["stress"] = optional_tree(v.stress);
  j["stressBand"] = v.stress_band ? Tree(band_text(*v.stress_band)) : Tree(nullptr);
  j["rmssd"] = optional_tree(v.rmssd);
  j["sdnn"] = optional_tree(v.sdnn);
  j["pnn50"] = optional_tree(v.pnn50);
  return j;
}

inline Tree timer_tree(const TimerState& t) {
  Tree j = Tree::object();
  j["running"] = t.running;
  // elapsed_secs is a plain double; wrapping it lets a NaN or infinite value become null like the
  // rest.
  j["elapsedSecs"] = optional_tree(std::optional<double>(t.elapsed_secs));
  return j;
}

inline Tree monitor_tree(const MonitorSnapshot& s) {
  Tree j = Tree::object();
  j["ble"] = ble_tree(s.ble);
  j["vitals"] = s.vitals ? vitals_tree(*s.vitals) : Tree(nullptr);
  j["session"] = timer_tree(s.session);
  return j;
}

}  // namespace halvo::core::testing
