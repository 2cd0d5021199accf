#include "halvo/core/ble/manager.hpp"

#include <map>
#include <mutex>
#include <optional>

#include "halvo/core/ble/connection.hpp"
#include "halvo/core/ble/scanner.hpp"
#include "halvo/rt/log.hpp"
#include "halvo/rt/runtime.hpp"
#include "halvo/rt/sync.hpp"

namespace halvo::core {

// What a connect answers: the first connected, idle or connectionLost of its own task, or idle
// when a disconnect or a newer connect stops that task first.
using Outcome = rt::Oneshot<BleState>;

// The link-state channel and who may speak on it. Each connection task carries the generation
// it was started with; only the task of the current generation is heard, so a replaced task's
// late states never overwrite those of its successor.
class LinkVoice {
 public:
  explicit LinkVoice(rt::Watch<BleState>::Sender tx) : tx_(std::move(tx)) {}

  // The manager's own publishes.
  void publish(BleState s) {
    std::lock_guard l(m_);
    tx_.send(std::move(s));
  }
  // A connection task's publish; its first outcome state also answers its connect.
  void publish_from(std::uint64_t generation, Outcome::Sender& outcome, BleState s) {
    std::lock_guard l(m_);
    if (s.status == BleStatus::connected || s.status == BleStatus::idle || s.status == BleStatus::connection_lost)
      outcome.send(s);
    if (generation != generation_) return;
    link_state_ = s;
    tx_.send(std::move(s));
  }
  // A connect begins. A task that was told to stop is heard no more: its final idle must not
  // land between this connect's connecting and its own task's states.
  void connect_begins() {
    std::lock_guard l(m_);
    if (!live_) ++generation_;
  }
  // A new task takes over the link; until it speaks the link is connecting. The connect
  // waiting for the task it replaces is answered at once.
  std::uint64_t begin_task(std::shared_ptr<Outcome::Sender> outcome) {
    std::lock_guard l(m_);
    abort_waiter();
    outcome_ = std::move(outcome);
    live_ = true;
    link_state_ = BleState::connecting();
    return ++generation_;
  }
  // The current task was told to stop: it is no longer the live link (its final idle still
  // counts until a connect begins), and its connect, if it still waits, is aborted.
  void stop_task() {
    std::lock_guard l(m_);
    abort_waiter();
    live_ = false;
  }
  void task_ended(std::uint64_t generation) {
    std::lock_guard l(m_);
    if (generation == generation_) live_ = false;
  }
  // After a scan or a failed look-up: the live link's last state, else idle. Pressing Scan must
  // not drop a running link's vitals or stop its recording.
  void restore() {
    std::lock_guard l(m_);
    tx_.send(live_ ? link_state_ : BleState::idle());
  }

 private:
  void abort_waiter() {
    if (outcome_) outcome_->send(BleState::idle());
    outcome_.reset();
  }

  std::mutex m_;
  rt::Watch<BleState>::Sender tx_;
  std::uint64_t generation_ = 0;
  bool live_ = false;
  BleState link_state_;
  std::shared_ptr<Outcome::Sender> outcome_;
};

struct BleManager::Shared {
  struct Inner {
    ble::AdapterPtr adapter;
    std::optional<StopSender> shutdown_tx;
    // Per address: the end of the last connection task started for it.
    std::map<std::string, LinkEndReceiver> link_ends;
  };

  Shared(ble::CentralPtr c, std::pair<rt::Watch<BleState>::Sender, rt::Watch<BleState>::Receiver> ch)
      : central(std::move(c)),
        voice(std::make_shared<LinkVoice>(std::move(ch.first))),
        state_rx(std::move(ch.second)),
        hr_tx(rt::Broadcast<HrMeasurement>::channel(HR_BROADCAST_CAPACITY)) {}

  ble::CentralPtr central;
  std::shared_ptr<LinkVoice> voice;
  rt::Watch<BleState>::Receiver state_rx;
  rt::Broadcast<HrMeasurement>::Sender hr_tx;
  rt::Locked<Inner> inner;
};

namespace {

constexpr std::string_view BLE_MANAGER_LOG_TARGET = "halvo_core::ble::manager";

rt::Task<void> run_task(ConnectionInputs in, std::shared_ptr<LinkVoice> voice, std::uint64_t generation,
                        LinkEndSender ended) {
  co_await ble_connection_task(std::move(in));
  voice->task_ended(generation);
  ended.send(true);
}

}  // namespace

BleManager::BleManager(ble::CentralPtr central)
    : s_(std::make_shared<Shared>(std::move(central), rt::Watch<BleState>::channel(BleState::idle()))) {}

rt::Broadcast<HrMeasurement>::Receiver BleManager::subscribe_hr() const { return s_->hr_tx.subscribe(); }

BleState BleManager::state() const { return s_->state_rx.borrow(); }

rt::Watch<BleState>::Receiver BleManager::state_receiver() const { return s_->state_rx; }

rt::Task<rt::Result<std::vector<DiscoveredDevice>>> BleManager::scan() const {
  auto s = s_;
  auto inner = co_await s->inner.lock();
  if (!inner->adapter) {
    auto list = co_await s->central->adapters();
    if (!list) co_return rt::fail(fmt::format("Failed to get BLE adapters: {}", list.error()));
    if (list.value().empty()) co_return rt::fail("No BLE adapter found");
    inner->adapter = list.value().front();
  }
  s->voice->publish(BleState::scanning());
  auto result = co_await scan_peripherals(inner->adapter, SCAN_DURATION);
  s->voice->restore();
  co_return result;
}

rt::Task<rt::Status> BleManager::connect(std::string address, std::string name) const {
  auto s = s_;
  auto inner = co_await s->inner.lock();
  if (!inner->adapter) co_return rt::fail("No adapter. Scan first.");
  s->voice->connect_begins();
  s->voice->publish(BleState::connecting());
  auto found = co_await find_peripheral(inner->adapter, address);
  if (!found) {
    s->voice->restore();
    co_return rt::fail(found.error());
  }
  auto [outcome_tx, outcome_rx] = Outcome::channel();
  auto outcome = std::make_shared<Outcome::Sender>(std::move(outcome_tx));
  // The new generation first: the earlier task, stopping below, is then no longer heard.
  const std::uint64_t generation = s->voice->begin_task(outcome);
  auto [stop_tx, stop_rx] = rt::Oneshot<std::monostate>::channel();
  // Replacing the earlier task's stop handle closes its channel: that task stops.
  inner->shutdown_tx = std::move(stop_tx);
  // The new task waits for the end of the last one to this address.
  auto [end_tx, end_rx] = rt::Watch<bool>::channel(false);
  std::optional<LinkEndReceiver> previous_end;
  if (auto it = inner->link_ends.find(address); it != inner->link_ends.end()) {
    previous_end = std::move(it->second);
    it->second = std::move(end_rx);
  } else {
    inner->link_ends.emplace(address, std::move(end_rx));
  }
  ConnectionInputs in{name,
                      address,
                      inner->adapter,
                      found.value(),
                      [voice = s->voice, generation, outcome](BleState st) {
                        voice->publish_from(generation, *outcome, std::move(st));
                      },
                      s->hr_tx,
                      std::move(stop_rx),
                      std::move(previous_end)};
  rt::spawn(run_task(std::move(in), s->voice, generation, std::move(end_tx)));
  inner.unlock();

  // Only this connect's own task (or a stop of it) answers; states of an earlier task that
  // still tears down never do.
  const std::optional<BleState> st = co_await outcome_rx.recv();
  if (!st) co_return rt::fail("State channel closed unexpectedly");
  switch (st->status) {
    case BleStatus::connected:
      co_return rt::Status();
    case BleStatus::connection_lost:
      co_return rt::fail("Connection failed");
    default:
      co_return rt::fail("Connection aborted");
  }
}

rt::Task<void> BleManager::disconnect() const {
  auto s = s_;
  auto inner = co_await s->inner.lock();
  if (inner->shutdown_tx) {
    inner->shutdown_tx->send(std::monostate{});
    inner->shutdown_tx.reset();
    s->voice->stop_task();
  }
  s->voice->publish(BleState::idle());
  rt::log_info(BLE_MANAGER_LOG_TARGET, "BLE disconnected (user-initiated)");
}

}  // namespace halvo::core
