#pragma once
// The six state forwarders: each follows one manager's latest-value channel and sends its
// newest value to every page as a "-state-changed" event. Values published between two
// deliveries are skipped; a stalled page holds at most the newest one (the shell coalesces).
// Each ends silently when its channel closes.
#include "halvo/core/ble/state.hpp"
#include "halvo/core/monitor/monitor.hpp"
#include "halvo/core/session/manager.hpp"
#include "halvo/core/timer/timer.hpp"
#include "halvo/overlay/manager.hpp"
#include "halvo/platform/shell/app_handle.hpp"
#include "settings/manager.hpp"

namespace halvo::desktop {

rt::Task<void> ble_state_forwarder_task(platform::shell::AppHandle& app, rt::Watch<core::BleState>::Receiver rx);
rt::Task<void> session_state_forwarder_task(platform::shell::AppHandle& app, core::SessionManager::StateReceiver rx);
rt::Task<void> monitor_state_forwarder_task(platform::shell::AppHandle& app, core::Monitor::Receiver rx);
rt::Task<void> timer_state_forwarder_task(platform::shell::AppHandle& app, core::Timer::Receiver rx);
rt::Task<void> overlay_state_forwarder_task(platform::shell::AppHandle& app, halvo::overlay::OverlayManager::CatalogReceiver rx);
rt::Task<void> settings_state_forwarder_task(platform::shell::AppHandle& app, settings::SettingsManager::Receiver rx);

}  // namespace halvo::desktop
