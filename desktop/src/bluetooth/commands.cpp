#include "bluetooth/commands.hpp"

#include <span>
#include <utility>

#include "context/state.hpp"
#include "halvo/core/ble/manager.hpp"
#include "halvo/telemetry/labels.hpp"
#include "halvo/telemetry/manager.hpp"

namespace halvo::desktop::bluetooth {

using state::shared;
using rt::json::Value;

namespace {

// Tracking never changes a command's answer; it only has to finish before the answer.
Task<void> track(AppHandle& app, std::string event, Value properties) {
  auto telemetry = shared<halvo::telemetry::Telemetry>(app);
  Task<void> t = telemetry->track(std::move(event), std::move(properties));
  co_await std::move(t);
}

}  // namespace

Task<Reply> scan_devices(AppHandle& app) {
  const core::BleManager ble = state::link_manager(app);
  // Tracked before the scan, so a machine without an adapter still reports the attempt.
  Task<void> started = track(app, "ble_scan_started", Value::object());
  co_await std::move(started);
  auto found = co_await ble.scan();
  if (!found.ok()) co_return Reply::error(found.error());
  const auto& devices = found.value();
  co_return Reply::json(core::to_json(std::span<const core::DiscoveredDevice>(devices)));
}

Task<Reply> connect_device(AppHandle& app, std::string address, std::string name) {
  const core::BleManager ble = state::link_manager(app);
  // No time limit of its own: the link logic and the backend bound the wait.
  auto linked = co_await ble.connect(address, name);
  Value properties = Value::object();
  std::string event;
  if (linked.ok()) {
    event = "ble_connect_ok";
    properties["device_type"] = std::string(halvo::telemetry::classify_device_kind(name));
  } else {
    event = "ble_connect_failed";
    properties["failure_reason"] = std::string(halvo::telemetry::classify_ble_error(linked.error()));
  }
  Task<void> tracked = track(app, std::move(event), std::move(properties));
  co_await std::move(tracked);
  if (!linked.ok()) co_return Reply::error(linked.error());
  co_return Reply::null();
}

Task<Reply> disconnect_device(AppHandle& app) {
  const core::BleManager ble = state::link_manager(app);
  co_await ble.disconnect();
  co_return Reply::null();
}

Task<Reply> get_ble_state(AppHandle& app) {
  const core::BleManager ble = state::link_manager(app);
  // Converted now, so reconnectingSecs counts up to this call.
  co_return Reply::raw_json(rt::json::text_of(core::BleStatePayload::from_state(ble.state())));
}

}  // namespace halvo::desktop::bluetooth
