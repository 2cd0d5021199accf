#include "halvo/core/ble/manager.hpp"

#include <mutex>
#include <optional>

#include "halvo/core/ble/connection.hpp"
#include "halvo/core/ble/scanner.hpp"
#include "halvo/rt/log.hpp"
#include "halvo/rt/runtime.hpp"
#include "halvo/rt/sync.hpp"

namespace halvo::core {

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
  // A connection task's publish.
  void publish_from(std::uint64_t generation, BleState s) {
    std::lock_guard l(m_);
    if (generation != generation_) return;
    link_state_ = s;
    tx_.send(std::move(s));
  }
  // A new task takes over the link; until it speaks the link is connecting.
  std::uint64_t begin_task() {
    std::lock_guard l(m_);
    live_ = true;
    link_state_ = BleState::connecting();
    return ++generation_;
  }
  // The current task was told to stop: it is no longer the live link (its final idle still counts).
  void stop_task() {
    std::lock_guard l(m_);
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
  std::mutex m_;
  rt::Watch<BleState>::Sender tx_;
  std::uint64_t generation_ = 0;
  bool live_ = false;
  BleState link_state_;
};

struct BleManager::Shared {
  struct Inner {
    ble::AdapterPtr adapter;
    std::optional<StopSender> shutdown_tx;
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

constexpr std::string_view kTarget = "halvo_core::ble::manager";

rt::Task<void> run_task(ConnectionInputs in, std::shared_ptr<LinkVoice> voice, std::uint64_t generation) {
  co_await ble_connection_task(std::move(in));
  voice->task_ended(generation);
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
  s->voice->publish(BleState::connecting());
  auto found = co_await find_peripheral(inner->adapter, address);
  if (!found) {
    s->voice->restore();
    co_return rt::fail(found.error());
  }
  // The new generation first: the earlier task, stopping below, is then no longer heard.
  const std::uint64_t generation = s->voice->begin_task();
  auto [stop_tx, stop_rx] = rt::Oneshot<std::monostate>::channel();
  // Replacing the earlier task's stop handle closes its channel: that task stops.
  inner->shutdown_tx = std::move(stop_tx);
  ConnectionInputs in{name,
                      address,
                      inner->adapter,
                      found.value(),
                      [voice = s->voice, generation](BleState st) { voice->publish_from(generation, std::move(st)); },
                      s->hr_tx,
                      std::move(stop_rx)};
  rt::spawn(run_task(std::move(in), s->voice, generation));
  auto rx = s->state_rx;
  inner.unlock();

  for (;;) {
    const BleState st = rx.borrow_and_mark();
    switch (st.status) {
      case BleStatus::connected:
        co_return rt::Status();
      case BleStatus::idle:
        co_return rt::fail("Connection aborted");
      case BleStatus::connection_lost:
        co_return rt::fail("Connection failed");
      default:
        break;
    }
    if (!co_await rx.changed()) co_return rt::fail("State channel closed unexpectedly");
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
  rt::log_info(kTarget, "BLE disconnected (user-initiated)");
}

}  // namespace halvo::core
