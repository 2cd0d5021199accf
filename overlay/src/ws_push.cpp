// The live push to the "/ws" pages, independent of the WebSocket library.
#include <exception>
#include <mutex>
#include <vector>

#include <boost/container/small_vector.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "halvo/overlay/server.hpp"
#include "halvo/rt/log.hpp"
#include "halvo/rt/runtime.hpp"
#include "halvo/rt/deadline.hpp"
#include "halvo/rt/watch.hpp"

namespace halvo::overlay {

rt::Result<std::string> monitor_state_to_json(const core::MonitorSnapshot& snapshot) {
  try {
    return core::to_json_text(snapshot);
  } catch (const std::exception& e) {
    return rt::Result<std::string>::failure(e.what());
  }
}

MonitorFrames::Frame MonitorFrames::take(OverlayManager::MonitorReceiver& rx, std::uint64_t* version_out) {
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
  if (version_out) *version_out = version;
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

// The page's idle sleep, a new one in every pass, without a timer of its own per pass: a
// watchdog of the connection sleeps until the current pass's instant and, when no later pass
// has begun by then, reports that pass as timed out. Page task and watchdog run on the
// connection's executor (its strand), one at a time.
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

  // A pass that began at `from` (not later than now).
  void start_pass(rt::Instant from) {
    ++st_->pass;
    st_->due = from + IDLE_CHECK_INTERVAL;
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

using Frame = MonitorFrames::Frame;
using Sent = WsTextSink::Sent;

const Frame& reload_frame() {
  static const Frame f = std::make_shared<const std::string>("reload");
  return f;
}

void wake(rt::Watch<std::uint64_t>::Sender& tx) {
  tx.send_modify([](std::uint64_t& v) { ++v; });
}

}  // namespace

// One connected page. The push task writes to its socket straight from its pass while nothing
// waits there; once the socket is full the page is `busy`: what comes meanwhile waits in its
// queue (the newest state, a reload), and the page's own task writes it within the send limit.
struct WsPage {
  explicit WsPage(std::unique_ptr<WsTextSink> s) : sink(std::move(s)) {
    auto [tx, rx] = rt::Watch<std::uint64_t>::channel(0);
    wake_tx = std::move(tx);
    wake_rx = std::move(rx);
  }

  // Under `m`, while the page is not busy: the push task's write of one frame. True when the
  // page's task has to be woken (the rest of the frame waits for it, or the page ends).
  bool write(const Frame& f, rt::Instant now) {
    if (broken) return end();
    switch (sink->write_now(f)) {
      case Sent::ok:
        last_activity = now;
        return false;
      case Sent::pending:
        busy = unfinished = true;
        return true;
      default:
        return end();
    }
  }
  bool end() {
    ended = true;
    return true;
  }
  // Under `m`, while busy: kept for the page's task; a newer state takes an older one's place.
  void enqueue(const Frame& f, bool reload) {
    for (auto& q : queue)
      if (q.reload == reload) {
        q.frame = f;
        return;
      }
    queue.push_back({f, reload});
  }

  std::mutex m;
  std::unique_ptr<WsTextSink> sink;  // used by whoever made the page busy, or under `m`
  std::uint64_t state_version = 0, reload_version = 0;  // the newest the page was given
  bool busy = true;         // its task writes (the first message, or what the socket could not take)
  bool unfinished = false;  // the rest of a frame waits for finish()
  bool broken = false;      // the first send failed: the next write ends the page
  bool ended = false;
  struct Queued {
    Frame frame;
    bool reload;
  };
  boost::container::small_vector<Queued, 2> queue;
  rt::Instant last_activity{}, last_event{};
  rt::Watch<std::uint64_t>::Sender wake_tx;
  rt::Watch<std::uint64_t>::Receiver wake_rx;  // the page's task's
};

class WsPush {
 public:
  // Adds the page and gives its first frame (null when it cannot be serialised); from here on
  // it gets every publish newer than what it was given. False in `joined` once the channels
  // have closed: the page ends after its first message.
  Frame join(const std::shared_ptr<WsPage>& page, OverlayManager::MonitorReceiver& monitor,
             OverlayManager::ReloadReceiver& reload, MonitorFrames& frames, bool& joined) {
    std::lock_guard l(m_);
    Frame first = frames.take(monitor, &page->state_version);
    page->reload_version = reload.read_and_mark([](const std::uint64_t&, std::uint64_t v) { return v; });
    joined = !closed_;
    if (joined) pages_.push_back(page);
    return first;
  }
  void leave(const WsPage* page) {
    std::lock_guard l(m_);
    for (auto& p : pages_)
      if (p.get() == page) {
        p = std::move(pages_.back());
        pages_.pop_back();
        return;
      }
  }

  // One frame to every page that has not had this version: written at once where the socket
  // takes it, kept for the page's task where it does not.
  void pass(const Frame& f, std::uint64_t version, bool reload) {
    {
      std::lock_guard l(m_);
      pass_.assign(pages_.begin(), pages_.end());
    }
    const rt::Instant now = rt::mono_now();
    for (auto& page : pass_) {
      WsPage& p = *page;
      bool woken = false;
      {
        std::lock_guard l(p.m);
        std::uint64_t& seen = reload ? p.reload_version : p.state_version;
        if (p.ended || version <= seen) continue;
        seen = version;
        p.last_event = now;
        if (p.busy) p.enqueue(f, reload);
        else woken = p.write(f, now);
      }
      if (woken) wake(p.wake_tx);
    }
    pass_.clear();
  }

  // The channels have closed: every page ends.
  void close() {
    std::vector<std::shared_ptr<WsPage>> pages;
    {
      std::lock_guard l(m_);
      closed_ = true;
      pages.swap(pages_);
    }
    for (auto& p : pages) {
      {
        std::lock_guard l(p->m);
        p->ended = true;
      }
      wake(p->wake_tx);
    }
  }

 private:
  std::mutex m_;
  std::vector<std::shared_ptr<WsPage>> pages_;
  bool closed_ = false;
  std::vector<std::shared_ptr<WsPage>> pass_;  // the push task's, kept from pass to pass
};

std::shared_ptr<WsPush> make_ws_push() { return std::make_shared<WsPush>(); }

rt::Task<void> ws_push_task(OverlayServerState state) {
  OverlayManager::MonitorReceiver monitor_rx = state.monitor;
  OverlayManager::ReloadReceiver reload_rx = state.reload;
  WsPush& push = *state.push;
  for (;;) {
    const std::size_t ready = co_await rt::select(monitor_rx, reload_rx);
    if (ready == 0) {
      if (!monitor_rx.has_changed()) break;  // channel closed
      std::uint64_t version = 0;
      // Serialised once per publish, the same text for every page.
      const Frame frame = state.frames->take(monitor_rx, &version);
      if (frame) push.pass(frame, version, false);
    } else {
      if (!reload_rx.has_changed()) break;  // channel closed
      const std::uint64_t version = reload_rx.read_and_mark([](const std::uint64_t&, std::uint64_t v) { return v; });
      push.pass(reload_frame(), version, true);
    }
  }
  push.close();
}

namespace {

// On the page's task while it is busy: the rest of an unfinished frame, then what was queued
// meanwhile. False when the page ends.
rt::Task<bool> flush(WsPage& p) {
  for (;;) {
    bool finish = false;
    Frame next;
    {
      std::lock_guard l(p.m);
      if (p.ended) co_return false;
      finish = std::exchange(p.unfinished, false);
      if (!finish) {
        if (p.queue.empty()) {
          p.busy = false;
          co_return true;
        }
        if (p.broken) {
          p.ended = true;
          co_return false;
        }
        next = std::move(p.queue.front().frame);
        p.queue.erase(p.queue.begin());
      }
    }
    Sent r = finish ? co_await p.sink->finish() : p.sink->write_now(std::move(next));
    if (r == Sent::pending) r = co_await p.sink->finish();
    std::lock_guard l(p.m);
    // Past the first message, anything but a finished send ends the page.
    if (r != Sent::ok) {
      p.ended = true;
      co_return false;
    }
    p.last_activity = p.last_event = rt::mono_now();
  }
}

}  // namespace

rt::Task<void> overlay_ws_client_task(std::unique_ptr<WsTextSink> connection, OverlayServerState state) {
  auto page = std::make_shared<WsPage>(std::move(connection));
  WsPage& p = *page;
  p.last_activity = p.last_event = rt::mono_now();
  OverlayManager::MonitorReceiver monitor_rx = state.monitor;
  OverlayManager::ReloadReceiver reload_rx = state.reload;

  // The page learns only of reloads requested from now on. It is busy until its first message
  // is out: what the push brings meanwhile waits in its queue.
  bool joined = false;
  Frame first = state.push->join(page, monitor_rx, reload_rx, *state.frames, joined);
  if (first) {
    Sent r = p.sink->write_now(std::move(first));
    if (r == Sent::pending) r = co_await p.sink->finish();
    std::lock_guard l(p.m);
    // A first send that fails or stalls does not end the connection; a stalled one leaves
    // last_activity at the start.
    if (r != Sent::timed_out) p.last_activity = rt::mono_now();
    if (r != Sent::ok) p.broken = true;
  }

  const auto ex = co_await rt::current_executor();
  IdleSleep idle(ex);
  rt::Instant pass_from = rt::mono_now();
  bool new_pass = true;
  bool alive = joined;
  if (alive) alive = co_await flush(p);
  while (alive) {
    if (new_pass) idle.start_pass(pass_from);
    new_pass = true;
    const std::size_t ready = co_await rt::select(p.wake_rx, idle.selectable());
    if (ready == 0) {
      (void)p.wake_rx.borrow_and_mark();
      alive = co_await flush(p);
      std::lock_guard l(p.m);
      pass_from = p.last_event;
      continue;
    }
    if (!idle.take_current()) {
      new_pass = false;
      continue;
    }
    std::lock_guard l(p.m);
    // Pushes during the pass began a new one.
    if (p.last_event > pass_from) {
      pass_from = p.last_event;
      continue;
    }
    const rt::Instant now = rt::mono_now();
    if (now - p.last_activity > IDLE_TIMEOUT) {
      rt::log_debug(SERVER_LOG_TARGET, "WebSocket client idle for too long, closing");
      alive = false;
    }
    pass_from = now;
  }

  state.push->leave(&p);
  std::unique_ptr<WsTextSink> closing;
  {
    std::lock_guard l(p.m);
    p.ended = true;
    closing = std::move(p.sink);
  }
}

}  // namespace halvo::overlay
