// The live push of one "/ws" connection, independent of the WebSocket library.
#include <exception>

#include "halvo/overlay/server.hpp"
#include "halvo/rt/log.hpp"
#include "halvo/rt/timer.hpp"

namespace halvo::overlay {

Result<std::string> monitor_state_to_json(const core::MonitorSnapshot& snapshot) {
  try {
    return rt::json::dump(core::to_json(snapshot));
  } catch (const std::exception& e) {
    return Result<std::string>::failure(e.what());
  }
}

rt::Task<void> overlay_ws_client_task(std::unique_ptr<WsTextSink> connection, OverlayServerState state) {
  rt::Instant last_activity = rt::mono_now();
  OverlayManager::MonitorReceiver monitor_rx = state.monitor;
  OverlayManager::ReloadReceiver reload_rx = state.reload;

  // The page learns only of reloads requested from now on.
  const core::MonitorSnapshot first = monitor_rx.borrow_and_mark();
  (void)reload_rx.borrow_and_mark();
  if (auto text = monitor_state_to_json(first)) {
    // A first send that fails or stalls does not end the connection; a stalled one leaves
    // last_activity at the start.
    if (co_await rt::timeout(SEND_TIMEOUT, connection->send_text(std::move(text.value())))) last_activity = rt::mono_now();
  }

  // Loop sends: false ends the connection.
  const auto send = [&](std::string text) -> rt::Task<bool> {
    auto sent = co_await rt::timeout(SEND_TIMEOUT, connection->send_text(std::move(text)));
    if (!sent || !*sent) co_return false;
    last_activity = rt::mono_now();
    co_return true;
  };

  for (;;) {
    rt::Deadline idle_check(rt::mono_now() + IDLE_CHECK_INTERVAL);
    const std::size_t ready = co_await rt::select(monitor_rx, reload_rx, idle_check);
    if (ready == 0) {
      if (!monitor_rx.has_changed()) co_return;  // channel closed
      auto text = monitor_state_to_json(monitor_rx.borrow_and_mark());
      if (!text) continue;
      if (!co_await send(std::move(text.value()))) co_return;
    } else if (ready == 1) {
      if (!reload_rx.has_changed()) co_return;  // channel closed
      (void)reload_rx.borrow_and_mark();
      if (!co_await send("reload")) co_return;
    } else if (rt::mono_now() - last_activity > IDLE_TIMEOUT) {
      rt::log_debug(SERVER_LOG_TARGET, "WebSocket client idle for too long, closing");
      co_return;
    }
  }
}

}  // namespace halvo::overlay
