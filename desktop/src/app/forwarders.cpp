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
    app.emit(event, convert(value));
  }
}

// The records of the live state have direct writers; the others are trees.
template <class T>
std::string tree_text(const T& v) {
  return rt::json::dump(to_json(v));
}

}  // namespace

rt::Task<void> ble_state_forwarder_task(platform::shell::AppHandle& app, rt::Watch<core::BleState>::Receiver rx) {
  return forward<core::BleState>(app, std::move(rx), "ble-state-changed", [](const core::BleState& s) {
    return rt::json::text_of(core::BleStatePayload::from_state(s));
  });
}
rt::Task<void> session_state_forwarder_task(platform::shell::AppHandle& app, core::SessionManager::StateReceiver rx) {
  return forward<core::SessionState>(app, std::move(rx), "session-state-changed", tree_text<core::SessionState>);
}
rt::Task<void> monitor_state_forwarder_task(platform::shell::AppHandle& app, core::Monitor::Receiver rx) {
  return forward<core::MonitorSnapshot>(app, std::move(rx), "monitor-state-changed", core::to_json_text);
}
rt::Task<void> timer_state_forwarder_task(platform::shell::AppHandle& app, core::Timer::Receiver rx) {
  return forward<core::TimerState>(app, std::move(rx), "timer-state-changed",
                                   rt::json::text_of<core::TimerState>);
}
rt::Task<void> overlay_state_forwarder_task(platform::shell::AppHandle& app, halvo::overlay::OverlayManager::CatalogReceiver rx) {
  return forward<halvo::overlay::OverlayCatalog>(app, std::move(rx), "overlay-state-changed", tree_text<halvo::overlay::OverlayCatalog>);
}
rt::Task<void> settings_state_forwarder_task(platform::shell::AppHandle& app, settings::SettingsManager::Receiver rx) {
  return forward<settings::AppSettings>(app, std::move(rx), "settings-state-changed", tree_text<settings::AppSettings>);
}

}  // namespace halvo::desktop
