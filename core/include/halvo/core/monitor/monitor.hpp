#pragma once
// The live monitor: link state, vitals and timer merged into one MonitorSnapshot.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "halvo/core/ble/state.hpp"
#include "halvo/core/timer/timer.hpp"
#include "halvo/core/vitals/processor.hpp"
#include "halvo/rt/json.hpp"
#include "halvo/rt/sync.hpp"
#include "halvo/rt/watch.hpp"

namespace halvo::core {

inline constexpr std::string_view MONITOR_LOG_TARGET = "halvo_core::monitor";

struct MonitorSnapshot {
  BleStatePayload ble;
  std::optional<VitalsSnapshot> vitals;  // only while connected or reconnecting
  TimerState session;

  bool operator==(const MonitorSnapshot&) const = default;
};

// {"ble":{...},"vitals":{...}|null,"session":{...}}.
void write_json(rt::json::Writer& w, const MonitorSnapshot& s);
// The same as compact text (the live push sends it for every publish).
std::string to_json_text(const MonitorSnapshot& s);

class Monitor {
 public:
  using Receiver = rt::Watch<MonitorSnapshot>::Receiver;

  // Subscribes to the vitals broadcast and copies the timer's receiver; the channel starts
  // with {ble of the current link state, no vitals, the timer's current value}.
  Monitor(rt::Watch<BleState>::Receiver ble_rx, const VitalsProcessor& vitals, const Timer& timer);
  // The same over any vitals receiver (tests feed snapshots directly).
  Monitor(rt::Watch<BleState>::Receiver ble_rx, VitalsProcessor::VitalsReceiver vitals_rx, const Timer& timer);

  Receiver subscribe() const { return rx_; }
  MonitorSnapshot state() const { return rx_.borrow(); }
  // Builds the snapshot (reconnectingSecs as of now) and publishes it, changed or not.
  void publish(const BleState& ble, const std::optional<VitalsSnapshot>& vitals, const TimerState& timer);

 private:
  friend rt::Task<void> monitor_task(std::shared_ptr<Monitor> m);

  rt::Watch<MonitorSnapshot>::Sender tx_;
  Receiver rx_;  // kept for life: every publish takes effect
  rt::Locked<rt::Watch<BleState>::Receiver> ble_rx_;
  rt::Locked<VitalsProcessor::VitalsReceiver> vitals_rx_;
  rt::Locked<Timer::Receiver> timer_rx_;
};

// Runs until one of the three inputs closes.
rt::Task<void> monitor_task(std::shared_ptr<Monitor> m);

}  // namespace halvo::core
