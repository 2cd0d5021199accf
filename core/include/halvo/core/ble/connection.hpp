#pragma once
// The task that owns one connection to one heart-rate sensor: it connects, subscribes to the
// Heart Rate Measurement characteristic, sends every parsed measurement on the broadcast,
// publishes the link state, and reconnects after 10 s of silence or the end of the stream
// until data flows again or 300 s have passed since the loss.
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "halvo/core/ble/central.hpp"
#include "halvo/core/ble/measurement.hpp"
#include "halvo/core/ble/state.hpp"
#include "halvo/rt/broadcast.hpp"
#include "halvo/rt/channel.hpp"
#include "halvo/rt/watch.hpp"

namespace halvo::core {

inline constexpr rt::Duration SILENCE_TIMEOUT = std::chrono::seconds(10);
inline constexpr rt::Duration RECONNECT_PAUSE = std::chrono::seconds(5);
inline constexpr rt::Duration RECONNECT_DEADLINE = std::chrono::seconds(300);

using StopSender = rt::Oneshot<std::monostate>::Sender;
using StopReceiver = rt::Oneshot<std::monostate>::Receiver;
// The end of a connection task: true once it has ended and its last disconnect has returned
// (a closed channel means the same).
using LinkEndSender = rt::Watch<bool>::Sender;
using LinkEndReceiver = rt::Watch<bool>::Receiver;

struct ConnectionInputs {
  std::string device_name;
  std::string address;  // address text, used for every look-up while reconnecting
  ble::AdapterPtr adapter;
  ble::PeripheralPtr peripheral;
  // The task's sender on the link-state channel.
  std::function<void(BleState)> publish;
  rt::Broadcast<HrMeasurement>::Sender hr_tx;
  // A value or a closed channel both mean stop.
  StopReceiver stop_rx;
  // The end of the previous link to this sensor: the task connects only after it, so the old
  // link's disconnect can neither cancel the new connect nor drop the new link. A stop that
  // arrives meanwhile ends the task with idle before it calls the sensor at all.
  std::optional<LinkEndReceiver> previous_end;
};

// Runs until a stop (publishes idle), a failed first connection or the reconnect deadline
// (publishes connectionLost). Once a stop is visible it publishes nothing but its final idle.
rt::Task<void> ble_connection_task(ConnectionInputs in);

// The first discovered characteristic, across all services, with the Heart Rate Measurement
// UUID; else "HR Measurement characteristic (0x2A37) not found".
rt::Result<ble::Characteristic> find_hr_characteristic(const ble::Peripheral& peripheral);

}  // namespace halvo::core
