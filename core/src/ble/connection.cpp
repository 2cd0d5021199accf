/*
 * Runs one BLE heart-rate link as a coroutine. It can first wait for the previous task to the same
 * address to end. It then connects, discovers services and subscribes to the HR characteristic,
 * and after that alternates between listening to notifications and reconnect attempts until a stop
 * arrives or the reconnect deadline passes. Link holds the inputs and the start of the current
 * outage; every state leaves through the inputs' publish callback and every parsed measurement
 * through hr_tx. The stop receiver is checked without waiting at each decision point, so a stop
 * seen anywhere ends in idle rather than in connected or lost.
 */
#include "halvo/core/ble/connection.hpp"

#include <optional>

#include "halvo/core/ble/scanner.hpp"
#include "halvo/rt/log.hpp"
#include "halvo/rt/deadline.hpp"

namespace halvo::core {
namespace {

constexpr std::string_view CONNECTION_LOG_TARGET = "halvo_core::ble::connection";

// A waiter that never needs waking: lets a Selectable be asked "ready now?" without waiting.
struct NoWaiter : rt::detail::Waiter {
  void wake() noexcept override {}
};

// Registers a waiter that does nothing when woken; if the selectable is not ready, it is
// unregistered at once so no registration outlives the call. The answer reflects readiness only at
// the moment of the call.
bool ready_now(rt::Selectable& s) {
  auto w = std::make_shared<NoWaiter>();
  if (s.ready_or_register(w)) return true;
  s.unregister(w.get());
  return false;
}

// duration_cast truncates, so 29.9 s logs as 29.
long long whole_secs(rt::Duration d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

class Link {
 public:
  explicit Link(ConnectionInputs in) : in_(std::move(in)) {}

  // A failed notifications() call falls straight through to a reconnect attempt, so even a stream
  // error counts toward the reconnect deadline.
  rt::Task<void> run() {
    if (in_.previous_end) {
      // A local copy, awaited outside any condition: g++ 12 miscompiles `co_await` on a
      // receiver inside a condition on the threaded runtime (crash or deadlock).
      auto ended = *in_.previous_end;
      // Waits until the watched flag turns true or its sender is gone; a closed channel also
      // counts as the predecessor having ended.
      while (!ended.borrow()) {
        const bool open = co_await ended.changed();
        if (!open) break;
      }
      // A stop sent while waiting for the predecessor means no connection is attempted at all.
      if (stop_visible()) {
        in_.publish(BleState::idle());
        co_return;
      }
    }
    if (!co_await first_connection()) co_return;
    for (;;) {
      // The deadline measures one unbroken outage: reconnect_start_ survives failed and successful
      // attempts alike and is cleared only when data flows again.
      if (reconnect_start_ && rt::mono_now() - *reconnect_start_ > RECONNECT_DEADLINE) {
        rt::log_error(CONNECTION_LOG_TARGET, "Reconnect deadline exceeded ({}s) — connection lost", whole_secs(RECONNECT_DEADLINE));
        co_await disconnect();
        co_return finish(lost());
      }
      auto stream = co_await in_.peripheral->notifications();
      if (!stream) {
        rt::log_error(CONNECTION_LOG_TARGET, "Failed to get notification stream: {}", stream.error());
      } else if (co_await listen(stream.value()) == Outcome::stopped) {
        co_return;
      }
      if (co_await reconnect_attempt() == Outcome::stopped) co_return;
    }
  }

 private:
  // stopped means the stop path already disconnected and published idle, so run returns without
  // publishing anything more.
  enum class Outcome { stopped, again };  // again: back to the deadline check

  // The stop signal arrived or the manager dropped its side.
  bool stop_visible() { return ready_now(in_.stop_rx); }

  BleState connected() const { return BleState::connected(in_.device_name, in_.address); }
  BleState lost() const { return BleState::connection_lost(in_.device_name, in_.address); }

  // The last state of a task that ends without being asked to: a stop seen meanwhile wins.
  void finish(BleState final_state) { in_.publish(stop_visible() ? BleState::idle() : std::move(final_state)); }

  rt::Task<void> disconnect() { (void)co_await in_.peripheral->disconnect(); }

  rt::Task<void> stop(std::string_view line) {
    rt::log_info(CONNECTION_LOG_TARGET, "{}", line);
    co_await disconnect();
    in_.publish(BleState::idle());
  }

  // A first connection is never retried: each failing step disconnects (except a failed connect)
  // and finishes as lost, and only full success publishes connected and returns true.
  rt::Task<bool> first_connection() {
    auto& p = in_.peripheral;
    if (auto r = co_await p->connect(); !r) {
      rt::log_error(CONNECTION_LOG_TARGET, "Failed to connect: {}", r.error());
      finish(lost());
      co_return false;
    }
    rt::log_info(CONNECTION_LOG_TARGET, "Connected to device: {}", format_address(p->address()));
    if (auto r = co_await p->discover_services(); !r) {
      rt::log_error(CONNECTION_LOG_TARGET, "Failed to discover services: {}", r.error());
      co_await disconnect();
      finish(lost());
      co_return false;
    }
    auto hr = find_hr_characteristic(*p);
    if (!hr) {
      rt::log_error(CONNECTION_LOG_TARGET, "{}", hr.error());
      co_await disconnect();
      finish(lost());
      co_return false;
    }
    if (auto r = co_await p->subscribe(hr.value()); !r) {
      rt::log_error(CONNECTION_LOG_TARGET, "Failed to subscribe to HR characteristic: {}", r.error());
      co_await disconnect();
      finish(lost());
      co_return false;
    }
    rt::log_info(CONNECTION_LOG_TARGET, "Subscribed to HR notifications");
    // A user disconnect during the first connection: never report it connected.
    if (stop_visible()) {
      co_await stop("Shutdown signal received, disconnecting device");
      co_return false;
    }
    in_.publish(connected());
    co_return true;
  }

  // The silence deadline is rebuilt on every loop turn, so a spurious wake with nothing queued
  // also restarts the SILENCE_TIMEOUT window.
  rt::Task<Outcome> listen(ble::NotificationStream& stream) {
    bool data_seen = false;
    for (;;) {
      rt::Deadline silence(rt::mono_now() + SILENCE_TIMEOUT);
      const std::size_t which = co_await rt::select(in_.stop_rx, stream, silence);
      // A stop wins over a notification that is ready at the same time.
      if (stop_visible()) {
        co_await stop("Shutdown signal received, disconnecting device");
        co_return Outcome::stopped;
      }
      // Index 2 is the silence deadline in the select argument order: stop, stream, silence.
      if (which == 2) {
        rt::log_warn(CONNECTION_LOG_TARGET, "No HR data for {}s — assuming device lost", whole_secs(SILENCE_TIMEOUT));
        co_return Outcome::again;
      }
      auto note = stream.try_recv();
      if (!note) {
        // Nothing queued on an open stream was a spurious wake.
        if (!stream.is_finished()) continue;
        rt::log_warn(CONNECTION_LOG_TARGET, "Notification stream ended");
        co_return Outcome::again;
      }
      // Every notification re-arms the silence timer; only readable 2A37 values are measurements.
      if (note->uuid != HR_MEASUREMENT_UUID) continue;
      auto m = parse_hr_measurement(note->value);
      if (!m) continue;
      // Connected is published and the outage cleared on the first valid measurement of each
      // listen, not on subscribe, so a reconnect counts as done only once data arrives.
      if (!data_seen) {
        data_seen = true;
        reconnect_start_.reset();
        in_.publish(connected());
        rt::log_info(CONNECTION_LOG_TARGET, "Receiving HR data");
      }
      in_.hr_tx.send(std::move(*m));
    }
  }

  // Every result but a stop is again, so success and failure both go back through the deadline
  // check and a fresh listen.
  rt::Task<Outcome> reconnect_attempt() {
    if (stop_visible()) {
      co_await stop("Shutdown signal received during reconnect, disconnecting");
      co_return Outcome::stopped;
    }
    if (!reconnect_start_) reconnect_start_ = rt::mono_now();
    in_.publish(BleState::reconnecting(in_.device_name, in_.address, *reconnect_start_));
    rt::log_warn(CONNECTION_LOG_TARGET, "Attempting reconnect ({}s / {}s deadline)...", whole_secs(rt::mono_now() - *reconnect_start_),
                 whole_secs(RECONNECT_DEADLINE));
    // The pause precedes the look-up, so even the first attempt after a drop waits
    // RECONNECT_PAUSE.
    co_await rt::sleep(RECONNECT_PAUSE);

    // Looks in the adapter's known peripherals first; only on a miss does it scan for
    // SCAN_DURATION and look once more. A failed scan is only logged, and the second look-up still
    // runs.
    auto found = co_await find_peripheral(in_.adapter, in_.address);
    if (!found) {
      rt::log_warn(CONNECTION_LOG_TARGET, "Peripheral not found in adapter cache: {}", found.error());
      rt::log_info(CONNECTION_LOG_TARGET, "Starting background scan to rediscover device...");
      if (auto scan = co_await scan_peripherals(in_.adapter, SCAN_DURATION); !scan)
        rt::log_error(CONNECTION_LOG_TARGET, "Background scan failed: {}", scan.error());
      found = co_await find_peripheral(in_.adapter, in_.address);
      if (!found) {
        rt::log_warn(CONNECTION_LOG_TARGET, "Device still not found after scan, retrying...");
        co_return Outcome::again;
      }
    }
    // The handle is replaced on each successful look-up, so later notifications() and disconnect()
    // calls go to the rediscovered device.
    in_.peripheral = found.value();
    auto& p = in_.peripheral;
    if (auto r = co_await p->connect(); !r) {
      rt::log_error(CONNECTION_LOG_TARGET, "Reconnect failed: {}", r.error());
      co_return Outcome::again;
    }
    if (auto r = co_await p->discover_services(); !r) {
      rt::log_error(CONNECTION_LOG_TARGET, "Service discovery failed on reconnect: {}", r.error());
      co_return Outcome::again;
    }
    auto hr = find_hr_characteristic(*p);
    if (!hr) {
      rt::log_error(CONNECTION_LOG_TARGET, "HR characteristic not found on reconnect: {}", hr.error());
      co_await disconnect();
      co_return Outcome::again;
    }
    if (auto r = co_await p->subscribe(hr.value()); !r) {
      rt::log_error(CONNECTION_LOG_TARGET, "Re-subscribe failed: {}", r.error());
      co_return Outcome::again;
    }
    rt::log_info(CONNECTION_LOG_TARGET, "Reconnected, waiting for HR data...");
    co_return Outcome::again;
  }

  ConnectionInputs in_;
  // Start of the current outage: set by the first reconnect attempt, kept across attempts, reset
  // by the first measurement in listen.
  std::optional<rt::Instant> reconnect_start_;
};

}  // namespace

// Returns the first matching characteristic; both callers in this file run it only after
// discover_services succeeded.
rt::Result<ble::Characteristic> find_hr_characteristic(const ble::Peripheral& peripheral) {
  for (auto& c : peripheral.characteristics())
    if (c.uuid == HR_MEASUREMENT_UUID) return c;
  return rt::fail("HR Measurement characteristic (0x2A37) not found");
}

rt::Task<void> ble_connection_task(ConnectionInputs in) {
  Link link(std::move(in));
  co_await link.run();
}

}  // namespace halvo::core
