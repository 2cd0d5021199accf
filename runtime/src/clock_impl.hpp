#pragma once
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "halvo/rt/time.hpp"
#include "halvo/rt/wait.hpp"

namespace halvo::rt::detail {

// Every pending deadline of the process. In real time a thread of its own wakes them; in
// virtual time only `advance_to` does.
class TimerRegistry {
 public:
  static TimerRegistry& get();
  ~TimerRegistry();

  Instant now();
  SystemTime system_now();
  bool is_virtual();
  // Registers unless already due; returns true when due.
  bool add_unless_due(Instant at, const WaiterPtr& w);
  // `at` is where `w` was registered.
  void remove(Instant at, const Waiter* w);
  std::optional<Instant> earliest();
  void enter_virtual(SystemTime system_start);
  void leave_virtual();
  // Virtual time only: moves now to `t` (never backwards) and wakes what is due.
  void advance_to(Instant t);

 private:
  void run();
  std::mutex m_;
  std::condition_variable cv_;
  using Queue = std::multimap<Instant, WaiterPtr>;
  // Under m_: the due entries leave the queue (and its index) into `due`.
  void take_due(Instant now, std::vector<WaiterPtr>& due);
  Queue q_;
  Instant vnow() const { return Instant(Duration(vnow_.load(std::memory_order_acquire))); }
  std::atomic<bool> virtual_{false};
  std::atomic<Duration::rep> vnow_{0};  // written under m_
  Instant vmono_base_{};
  SystemTime vsys_base_{};
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace halvo::rt::detail
