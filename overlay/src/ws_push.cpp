// The live push of one "/ws" connection, independent of the WebSocket library.
#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "halvo/overlay/server.hpp"
#include "halvo/rt/log.hpp"
#include "halvo/rt/runtime.hpp"
#include "halvo/rt/timer.hpp"
#include "halvo/rt/watch.hpp"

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

// The loop's idle sleep, a new one in every pass, without a timer of its own per pass: a
// watchdog of the connection sleeps until the current pass's instant and, when no later pass
// has begun by then, reports that pass as timed out. A page pushed to ten times a second then
// costs the clock one wake-up per IDLE_CHECK_INTERVAL, not one registration per push. Loop and
// watchdog run on the connection's executor (its strand), one at a time.
class IdleSleep {
 public:
  explicit IdleSleep(boost::asio::any_io_executor ex) : ex_(std::move(ex)), st_(std::make_shared<State>()) {
    auto [tx, rx] = rt::Watch<std::uint64_t>::channel(0);
    st_->fired = std::move(tx);
    fired_ = std::move(rx);
  }
  ~IdleSleep() { st_->fired = {}; }  // the watchdog ends at its next wake
  IdleSleep(const IdleSleep&) = delete;
  IdleSleep& operator=(const IdleSleep&) = delete;

  void start_pass() {
    ++st_->pass;
    st_->due = rt::mono_now() + IDLE_CHECK_INTERVAL;
    // Instants only grow, so a watchdog already sleeping wakes first and sleeps on.
    if (!st_->watching) {
      st_->watching = true;
      boost::asio::co_spawn(ex_, watch(st_), boost::asio::detached);
    }
  }
  rt::Selectable& selectable() { return fired_; }
  // After `select` reported it: true when the current pass's sleep fired; false for the sleep
  // of an earlier pass, which that pass no longer waits for.
  bool take_current() { return fired_.borrow_and_mark() == st_->pass; }

 private:
  struct State {
    rt::Watch<std::uint64_t>::Sender fired;
    std::uint64_t pass = 0;
    rt::Instant due{};
    bool watching = false;
  };
  static rt::Task<void> watch(std::shared_ptr<State> st) {
    for (;;) {
      const rt::Instant due = st->due;
      co_await rt::sleep_until(due);
      if (!st->fired) break;            // the connection is gone
      if (st->due != due) continue;     // a later pass began: on to its instant
      st->fired.send(st->pass);
      break;
    }
    st->watching = false;
  }

  boost::asio::any_io_executor ex_;
  std::shared_ptr<State> st_;
  rt::Watch<std::uint64_t>::Receiver fired_;
};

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

  const auto ex = co_await rt::current_executor();
  IdleSleep idle(ex);
  bool new_pass = true;
  for (;;) {
    if (new_pass) idle.start_pass();
    new_pass = true;
    const std::size_t ready = co_await rt::select(monitor_rx, reload_rx, idle.selectable());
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
      if (!idle.take_current()) {
        new_pass = false;
        continue;
      }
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
