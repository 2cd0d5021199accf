/*
 * Runtime owns an io_context, a pool for blocking work and, in threaded mode, worker threads
 * launched by start(). Each constructed Runtime becomes current, and its destructor restores the
 * one before it. In manual mode the caller drives the context with poll_once, run_until_idle,
 * run_until and advance; advance moves the shared TimerRegistry clock from timer to timer.
 */
#include "halvo/rt/runtime.hpp"

#include <sched.h>

#include "clock_impl.hpp"
#include "halvo/rt/log.hpp"

namespace halvo::rt {
namespace {

constexpr std::string_view RUNTIME_LOG_TARGET = "halvo_rt::runtime";
std::atomic<Runtime*> g_current{nullptr};
// A nonzero request is used as is. Otherwise the count comes from the affinity set, then from
// hardware_concurrency, with a floor of two, so a process pinned to one core still gets 2.
unsigned worker_count(unsigned asked) {
  if (asked) return asked;
  // The cores this process may run on (taskset, a container's CPU set), not all the machine
  // has: more workers than cores only take turns on them.
  unsigned n = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) n = static_cast<unsigned>(CPU_COUNT(&set));
  if (n == 0) n = std::thread::hardware_concurrency();
  return n < 2 ? 2 : n;
}
}  // namespace

Runtime::Runtime() : Runtime(Options{}) {}

Runtime::Runtime(Options o)
    : opts_(o), io_(static_cast<int>(o.mode == Mode::manual ? 1 : worker_count(o.workers))), pool_(o.blocking_threads) {
  // Keeps run() from returning while idle; stop() drops it.
  work_.emplace(io_.get_executor());
  detail::set_drain_executor(*detail::context_waits(io_), io_.get_executor());
  previous_ = g_current.exchange(this);
}

Runtime::~Runtime() {
  stop();
  Runtime* expected = this;
  // Restores the previous runtime only if this one is still current.
  g_current.compare_exchange_strong(expected, previous_);
}

Runtime& Runtime::current() {
  Runtime* r = g_current.load();
  if (!r) throw std::logic_error("no runtime");
  return *r;
}

void Runtime::start() {
  if (opts_.mode != Mode::threaded || !threads_.empty()) return;
  detail::set_spin(*detail::context_waits(io_), opts_.spin);
  for (unsigned i = 0; i < worker_count(opts_.workers); ++i) threads_.emplace_back([this] { io_.run(); });
}

void Runtime::stop() {
  if (stopped_) return;
  stopped_ = true;
  // Drains that start after this read a zero spin and end as soon as their queue is empty, so
  // worker threads can leave run().
  detail::set_spin(*detail::context_waits(io_), {});
  work_.reset();
  io_.stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
  pool_.stop();
  pool_.join();
}

void Runtime::spawn(Task<void> t) {
  // A failed task is logged and dropped; its exception never reaches the thread running the
  // context.
  boost::asio::co_spawn(io_, std::move(t), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      log_error(RUNTIME_LOG_TARGET, "task failed: {}", ex.what());
    } catch (...) {
      log_error(RUNTIME_LOG_TARGET, "task failed");
    }
  });
}

bool Runtime::poll_once() {
  if (io_.stopped()) io_.restart();
  return io_.poll() > 0;
}

void Runtime::run_until_idle() {
  for (;;) {
    if (poll_once()) continue;
    if (in_flight_.load() > 0) {
      if (io_.stopped()) io_.restart();
      io_.run_one_for(std::chrono::milliseconds(5));
      continue;
    }
    break;
  }
}

bool Runtime::step_to_next_timer(std::optional<Instant> limit) {
  auto& reg = detail::TimerRegistry::get();
  auto next = reg.earliest();
  if (!next || (limit && *next > *limit)) return false;
  reg.advance_to(*next);
  return true;
}

// Example: now T, d 10 ms, timers at T+3 and T+8. It runs until idle, jumps to T+3 and runs, jumps
// to T+8 and runs, then sets T+10 and runs once more. Timers added along the way are found because
// the earliest is read again at each step.
void Runtime::advance(Duration d) {
  auto& reg = detail::TimerRegistry::get();
  const Instant target = reg.now() + d;
  run_until_idle();
  while (step_to_next_timer(target)) run_until_idle();
  reg.advance_to(target);
  run_until_idle();
}

bool Runtime::run_until(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    if (io_.stopped()) io_.restart();
    io_.run_one_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace halvo::rt
