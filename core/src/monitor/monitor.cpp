/*
 * Merges the BLE link state, the latest vitals snapshot and the session timer state into one
 * watched MonitorSnapshot, and writes it as JSON. monitor_task locks the three receivers held by
 * Monitor, publishes once, then selects over them and republishes after each change. Vitals are
 * cleared when the link stops being linked and ignored while it stays so. The task ends when any
 * of the three channels closes.
 */
#include "halvo/core/monitor/monitor.hpp"

#include "halvo/rt/log.hpp"
#include "halvo/rt/wait.hpp"

namespace halvo::core {

namespace {
using rt::json::Writer;
constexpr rt::json::Member<MonitorSnapshot> MEMBERS[] = {
    {"ble", [](Writer& w, const MonitorSnapshot& s) { write_json(w, s.ble); }},
    {"vitals", [](Writer& w, const MonitorSnapshot& s) { s.vitals ? write_json(w, *s.vitals) : w.null(); }},
    {"session", [](Writer& w, const MonitorSnapshot& s) { write_json(w, s.session); }},
};
}  // namespace

void write_json(Writer& w, const MonitorSnapshot& s) { rt::json::write_members<MEMBERS>(w, s); }

std::string to_json_text(const MonitorSnapshot& s) {
  std::string out;
  out.reserve(384);  // a live snapshot with a few intervals fits
  {
    rt::json::Writer w(out);
    write_json(w, s);
  }
  return out;
}

namespace {
// Seeds the watch before monitor_task runs: current link state, no vitals, current timer state.
MonitorSnapshot initial_snapshot(const rt::Watch<BleState>::Receiver& ble_rx, const Timer& timer) {
  return MonitorSnapshot{BleStatePayload::from_state(ble_rx.borrow()), std::nullopt, timer.state()};
}
}  // namespace

Monitor::Monitor(rt::Watch<BleState>::Receiver ble_rx, const VitalsProcessor& vitals, const Timer& timer)
    : Monitor(std::move(ble_rx), vitals.subscribe(), timer) {}

Monitor::Monitor(rt::Watch<BleState>::Receiver ble_rx, VitalsProcessor::VitalsReceiver vitals_rx, const Timer& timer)
    : ble_rx_(ble_rx), vitals_rx_(std::move(vitals_rx)), timer_rx_(timer.subscribe()) {
  auto [tx, rx] = rt::Watch<MonitorSnapshot>::channel(initial_snapshot(ble_rx, timer));
  tx_ = std::move(tx);
  rx_ = std::move(rx);
}

void Monitor::publish(const BleState& ble, const std::optional<VitalsSnapshot>& vitals, const TimerState& timer) {
  // Assigned in place: the held snapshot's texts and interval list keep their storage, so a
  // publish allocates nothing in steady state. rx_ keeps a receiver, so every publish counts.
  tx_.send_modify([&](MonitorSnapshot& s) {
    s.ble.assign(ble);
    s.vitals = vitals;
    s.session = timer;
  });
}

rt::Task<void> monitor_task(std::shared_ptr<Monitor> m) {
  // Each lock is held for the rest of the task, so the receivers stay owned by this loop.
  auto ble_rx = co_await m->ble_rx_.lock();
  auto vitals_rx = co_await m->vitals_rx_.lock();
  auto timer_rx = co_await m->timer_rx_.lock();

  BleState ble = ble_rx->borrow_and_mark();
  TimerState timer = timer_rx->borrow_and_mark();
  // Starts empty: vitals appear only once a snapshot arrives while linked.
  std::optional<VitalsSnapshot> vitals;
  m->publish(ble, vitals, timer);

  for (;;) {
    const std::size_t ready = co_await rt::select(*ble_rx, *vitals_rx, *timer_rx);
    if (ready == 0) {
      // A wake without a change is spurious unless the channel has closed.
      if (!ble_rx->has_changed()) {
        if (!ble_rx->is_closed()) continue;
        rt::log_info(MONITOR_LOG_TARGET, "BLE state channel closed \u2014 stopping monitor");
        co_return;
      }
      ble = ble_rx->borrow_and_mark();
      // Losing the link drops vitals, so stale readings never sit beside a disconnected state.
      if (!ble.is_linked()) vitals.reset();
      m->publish(ble, vitals, timer);
    } else if (ready == 1) {
      auto r = vitals_rx->try_recv();
      switch (r.kind) {
        case rt::Recv<VitalsSnapshot>::value:
          if (ble.is_linked()) {
            vitals = std::move(r.item);
            m->publish(ble, vitals, timer);
          }
          break;
        // Missed snapshots are only logged; the loop goes on and later snapshots are still taken.
        case rt::Recv<VitalsSnapshot>::lagged:
          rt::log_warn(MONITOR_LOG_TARGET, "Monitor: vitals broadcast lagged by {}", r.missed);
          break;
        case rt::Recv<VitalsSnapshot>::closed:
          rt::log_info(MONITOR_LOG_TARGET, "Vitals broadcast closed \u2014 stopping monitor");
          co_return;
        case rt::Recv<VitalsSnapshot>::empty:
          break;
      }
    } else {
      if (!timer_rx->has_changed()) {
        if (!timer_rx->is_closed()) continue;
        rt::log_info(MONITOR_LOG_TARGET, "Timer channel closed \u2014 stopping monitor");
        co_return;
      }
      timer = timer_rx->borrow_and_mark();
      m->publish(ble, vitals, timer);
    }
  }
}

}  // namespace halvo::core
