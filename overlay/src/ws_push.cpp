// The live push of one "/ws" connection, independent of the WebSocket library.
#include <exception>

#include "halvo/overlay/server.hpp"
#include "halvo/rt/log.hpp"
#include "halvo/rt/timer.hpp"

namespace halvo::overlay {

Result<std::string> monitor_state_to_json(const core::MonitorSnapshot& snapshot) {
  try {
    return core::to_json_text(snapshot);
  } catch (const std::exception& e) {
    return Result<std::string>::failure(e.what());
  }
}

MonitorFrames::Frame MonitorFrames::take(OverlayManager::MonitorReceiver& rx) {
  std::optional<core::MonitorSnapshot> copy;
  std::uint64_t version = 0;
  Frame frame = rx.read_and_mark([&](const core::MonitorSnapshot& s, std::uint64_t v) -> Frame {
    version = v;
    {
      std::lock_guard l(m_);
      if (frame_ && version_ == v) return frame_;
    }
    copy.emplace(s);
    return nullptr;
  });
  if (frame) return frame;
  // Serialised outside both locks; connections that miss together each make the same text.
  auto text = monitor_state_to_json(*copy);
  if (!text) return nullptr;
  frame = std::make_shared<const std::string>(std::move(text.value()));
  std::lock_guard l(m_);
  if (!frame_ || version_ < version) {
    frame_ = frame;
    version_ = version;
  }
  return frame;
}

namespace {
const MonitorFrames::Frame& reload_frame() {
  static const MonitorFrames::Frame f = std::make_shared<const std::string>("reload");
  return f;
}
}  // namespace

rt::Task<void> overlay_ws_client_task(std::unique_ptr<WsTextSink> connection, OverlayServerState state) {
  using Sent = WsTextSink::Sent;
  rt::Instant last_activity = rt::mono_now();
  OverlayManager::MonitorReceiver monitor_rx = state.monitor;
  OverlayManager::ReloadReceiver reload_rx = state.reload;
  MonitorFrames& frames = *state.frames;

  // The page learns only of reloads requested from now on.
  MonitorFrames::Frame first = frames.take(monitor_rx);
  (void)reload_rx.borrow_and_mark();
  if (first) {
    // A first send that fails or stalls does not end the connection; a stalled one leaves
    // last_activity at the start.
    if (co_await connection->send_text(std::move(first)) != Sent::timed_out) last_activity = rt::mono_now();
  }

  for (;;) {
    rt::Deadline idle_check(rt::mono_now() + IDLE_CHECK_INTERVAL);
    const std::size_t ready = co_await rt::select(monitor_rx, reload_rx, idle_check);
    MonitorFrames::Frame frame;
    if (ready == 0) {
      if (!monitor_rx.has_changed()) co_return;  // channel closed
      frame = frames.take(monitor_rx);
      if (!frame) continue;
    } else if (ready == 1) {
      if (!reload_rx.has_changed()) co_return;  // channel closed
      (void)reload_rx.borrow_and_mark();
      frame = reload_frame();
    } else {
      if (rt::mono_now() - last_activity > IDLE_TIMEOUT) {
        rt::log_debug(SERVER_LOG_TARGET, "WebSocket client idle for too long, closing");
        co_return;
      }
      continue;
    }
    // Loop sends: anything but a finished send ends the connection.
    if (co_await connection->send_text(std::move(frame)) != Sent::ok) co_return;
    last_activity = rt::mono_now();
  }
}

}  // namespace halvo::overlay
