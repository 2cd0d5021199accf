#include "app/forwarders.hpp"

namespace halvo::desktop {

namespace {

// The payload is data handed to the bridge as JSON text, never script text.
template <class T, class Convert>
rt::Task<void> forward(platform::shell::AppHandle& app, typename rt::Watch<T>::Receiver rx, const char* event,
                       Convert convert) {
  auto receiver = std::move(rx);  // g++ 12: never wait on the by-value parameter itself
  for (;;) {
    const bool changed = co_await receiver.changed();
    if (!changed) co_return;
    const T value = receiver.borrow_and_mark();  // the channel's lock is held for the copy only
    app.emit(event, rt::json::dump(convert(value)));
  }
}

template <class T>
rt::json::Ordered as_json(const T& v) {
  return to_json(v);
}

}  // namespace

rt::Task<void> ble_state_forwarder_task(platform::shell::AppHandle& app, rt::Watch<core::BleState>::Receiver rx) {
  return forward<core::BleState>(app, std::move(rx), "ble-state-changed",
                                 [](const core::BleState& s) { return to_json(core::BleStatePayload::from_state(s)); });
}
rt::Task<void> session_state_forwarder_task(platform::shell::AppHandle& app, core::SessionManager::StateReceiver rx) {
  return forward<core::SessionState>(app, std::move(rx), "session-state-changed", as_json<core::SessionState>);
}
rt::Task<void> monitor_state_forwarder_task(platform::shell::AppHandle& app, core::Monitor::Receiver rx) {
  return forward<core::MonitorSnapshot>(app, std::move(rx), "monitor-state-changed", as_json<core::MonitorSnapshot>);
}
rt::Task<void> timer_state_forwarder_task(platform::shell::AppHandle& app, core::Timer::Receiver rx) {
  return forward<core::TimerState>(app, std::move(rx), "timer-state-changed", as_json<core::TimerState>);
}
rt::Task<void> overlay_state_forwarder_task(platform::shell::AppHandle& app, halvo::overlay::OverlayManager::CatalogReceiver rx) {
  return forward<halvo::overlay::OverlayCatalog>(app, std::move(rx), "overlay-state-changed", as_json<halvo::overlay::OverlayCatalog>);
}
rt::Task<void> settings_state_forwarder_task(platform::shell::AppHandle& app, settings::SettingsManager::Receiver rx) {
  return forward<settings::AppSettings>(app, std::move(rx), "settings-state-changed", as_json<settings::AppSettings>);
}

}  // namespace halvo::desktop
