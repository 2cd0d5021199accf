#include "halvo/rt/wait.hpp"

#include <algorithm>
#include <chrono>
#include <deque>
#include <new>
#include <random>
#include <utility>

#include <boost/asio/this_coro.hpp>

namespace halvo::rt {
namespace detail {

namespace {
struct Resumption {
  std::unique_ptr<ParkedHandler> handler;
  boost::system::error_code ec;
  std::int64_t since = 0;  // steady-clock nanoseconds when it was queued
};
// Resumptions of this thread's open WakeScope, in wake order, each with its context. The
// storage stays with the thread from one scope to the next.
struct ScopeState {
  int depth = 0;
  std::vector<std::shared_ptr<ContextWaits>> contexts;
  std::vector<Resumption> items;
};
thread_local ScopeState t_scope;

void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Free blocks by size (in steps of 16 bytes), each list linked through its blocks.
class BlockCache {
 public:
  static constexpr std::size_t STEP = 16;
  static constexpr std::size_t LARGEST = 512;
  static constexpr unsigned KEEP = 256;  // per size; a thread that only frees stops there

  static BlockCache* of_thread() {
    if (gone_) return nullptr;
    thread_local BlockCache cache;
    return &cache;
  }
  ~BlockCache() {
    gone_ = true;
    for (auto& l : lists_)
      while (l.head) ::operator delete(std::exchange(l.head, l.head->next));
  }
  static std::size_t slot(std::size_t n) { return (n + STEP - 1) / STEP; }
  void* take(std::size_t n) {
    List& l = lists_[slot(n)];
    if (!l.head) return nullptr;
    --l.count;
    return std::exchange(l.head, l.head->next);
  }
  bool keep(void* p, std::size_t n) {
    List& l = lists_[slot(n)];
    if (l.count == KEEP) return false;
    ++l.count;
    l.head = ::new (p) Block{l.head};
    return true;
  }

 private:
  struct Block {
    Block* next;
  };
  struct List {
    Block* head = nullptr;
    unsigned count = 0;
  };
  List lists_[LARGEST / STEP + 1];
  static thread_local bool gone_;
};
thread_local bool BlockCache::gone_ = false;

// Each size is taken from its step: blocks of one step are interchangeable.
std::size_t rounded(std::size_t n) { return BlockCache::slot(n) * BlockCache::STEP; }
}  // namespace

// Under the address sanitizer every block goes back to the allocator, which then sees a use
// after the end of a wait.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool RECYCLE = false;
#else
constexpr bool RECYCLE = true;
#endif

void* recycled_allocate(std::size_t n) {
  if (!RECYCLE || n == 0 || n > BlockCache::LARGEST) return ::operator new(n);
  if (BlockCache* c = BlockCache::of_thread())
    if (void* p = c->take(n)) return p;
  return ::operator new(rounded(n));
}

void recycled_deallocate(void* p, std::size_t n) noexcept {
  if (!p) return;
  if (!RECYCLE || n == 0 || n > BlockCache::LARGEST) return ::operator delete(p);
  if (BlockCache* c = BlockCache::of_thread())
    if (c->keep(p, n)) return;
  ::operator delete(p);
}

struct ContextWaits : std::enable_shared_from_this<ContextWaits> {
  // Drains at once: more threads on one publish's waiters mostly meet on its locks.
  static constexpr std::size_t MAX_DRAINS = 3;
  // A drain leaves what waits to the drain already running it until the oldest has waited this
  // long: a thread that runs a publish's waiters one after another beats several that meet on
  // the same locks, unless the waiters take long or one of them keeps its thread.
  static constexpr std::int64_t TAKE_OVER_NS = 20'000;
  static constexpr std::int64_t HAND_OVER_NS = 5'000;
  ChannelMutex m;
  std::atomic<bool> alive{true};
  // Apart from `m`: every wait parks here, while drains and wakes take `m`.
  std::mutex parked_m;
  std::vector<std::weak_ptr<ResumeWaiter>> parked;
  std::size_t prune_at = 64;
  // Due resumptions; drains on the context's executor run them in order.
  std::deque<Resumption> ready;
  // Read without `m` by drains that wait for work, on a cache line of their own: the queue's
  // length, when its first entry was queued, and how many drains are busy with it.
  alignas(64) std::atomic<std::size_t> ready_count{0};
  std::atomic<std::int64_t> head_since{0};
  std::atomic<std::size_t> busy{0};  // drains running resumptions, or between two
  std::atomic<const void*> last_busy{nullptr};  // the thread of the drain busy last, while it runs
  alignas(64) bool drain_posted = false;  // posted and not yet started
  std::size_t drains = 0;     // started and not ended: running, or watching for work
  std::atomic<std::int64_t> spin_ns{0};
  // The context's plain executor, where drains run; without it every resumption is posted on
  // its own.
  std::optional<boost::asio::any_io_executor> ex;

  static std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

  void shutdown() {
    std::vector<std::weak_ptr<ResumeWaiter>> waits;
    std::deque<Resumption> due;
    {
      std::scoped_lock l(m, parked_m);
      alive = false;
      waits.swap(parked);
      due.swap(ready);
      ready_count = 0;
    }
    // Outside the lock: destroying a coroutine may close channels, which wakes other waits.
    due.clear();
    for (auto& weak : waits)
      if (auto w = weak.lock()) w->take_holder().reset();
  }

  // Queues [first, last) (in order); posts a drain unless one is free to take them.
  void schedule(Resumption* first, Resumption* last) {
    boost::container::small_vector<Resumption, 4> dead;
    bool post = false;
    {
      std::lock_guard l(m);
      if (!alive) {
        for (; first != last; ++first) dead.push_back(std::move(*first));
      } else if (ex) {
        const std::int64_t now = now_ns();
        if (ready.empty()) head_since.store(now, std::memory_order_relaxed);
        for (; first != last; ++first) {
          first->since = now;
          ready.push_back(std::move(*first));
        }
        ready_count.store(ready.size(), std::memory_order_release);
        // A drain that is not busy takes it; else one more, up to MAX_DRAINS.
        const bool free_drain = drains > busy.load(std::memory_order_relaxed);
        if (!drain_posted && !free_drain && drains < MAX_DRAINS) post = drain_posted = true;
      } else {
        for (; first != last; ++first) first->handler->post(first->ec);
      }
    }
    // `dead` goes here, outside the lock: destroying a coroutine may wake other waits.
    if (post) post_drain();
  }

  void post_drain() {
    boost::asio::post(*ex, [self = shared_from_this()] { self->drain(); });
  }

  // Whether a drain that is not busy takes the queue's first entry, queued `age` ago. Work that
  // another drain is busy with is left to it for TAKE_OVER_NS; work nobody is busy with goes to
  // the drain that was busy last, whose cache holds the tasks it resumed, or to any drain once
  // it has waited HAND_OVER_NS.
  bool takes(std::int64_t age, const void* me) const {
    if (busy.load(std::memory_order_acquire) > 0) return age >= TAKE_OVER_NS;
    const void* last = last_busy.load(std::memory_order_relaxed);
    return last == nullptr || last == me || age >= HAND_OVER_NS;
  }

  // Outside `m`: watches until there is work to take (true) or the spin time ran out (false).
  // Polled at intervals: the busy drain writes these counters for every resumption, and each
  // read of a watcher takes their cache line away from it.
  bool watch_for_work(std::int64_t spin, const void* me) {
    std::int64_t until = now_ns() + spin;
    for (;;) {
      for (int i = 0; i < 16; ++i) {
        if (ready_count.load(std::memory_order_acquire) != 0 && busy.load(std::memory_order_acquire) == 0) {
          const void* last = last_busy.load(std::memory_order_relaxed);
          if (last == nullptr || last == me) return true;
        }
        for (int k = 0; k < 8; ++k) cpu_relax();
      }
      const std::int64_t now = now_ns();
      if (ready_count.load(std::memory_order_acquire) != 0) {
        if (takes(now - head_since.load(std::memory_order_relaxed), me)) return true;
        // Work keeps coming: a drain that ended now would be posted again for the next batch,
        // and waking a thread costs more than watching.
        until = now + spin;
      } else if (now >= until) {
        return false;
      }
    }
  }

  void drain() {
    thread_local const char token = 0;
    const void* const me = &token;
    std::unique_lock l(m);
    drain_posted = false;
    ++drains;
    const std::int64_t spin = spin_ns.load(std::memory_order_relaxed);
    bool busy_here = false;
    const auto set_busy = [&](bool b) {
      if (b == busy_here) return;
      busy_here = b;
      if (b) {
        busy.fetch_add(1, std::memory_order_acq_rel);
        last_busy.store(me, std::memory_order_relaxed);
      } else {
        busy.fetch_sub(1, std::memory_order_acq_rel);
      }
    };
    const auto leave_here = [&] {
      set_busy(false);
      --drains;
      if (last_busy.load(std::memory_order_relaxed) == me) last_busy.store(nullptr, std::memory_order_relaxed);
    };
    for (;;) {
      // With a spin time (threaded), a drain that is not busy leaves work to the drain it
      // belongs to (see takes()) and watches.
      const bool leave = spin > 0 && !busy_here && !ready.empty() && !takes(now_ns() - ready.front().since, me);
      if (ready.empty() || leave) {
        set_busy(false);
        if (spin == 0 || !alive) break;
        l.unlock();
        const bool work = watch_for_work(spin, me);
        l.lock();
        if (!work && ready.empty()) break;
        continue;
      }
      set_busy(true);
      // One at a time: a resumed task may run on for long (one that never needs to wait runs
      // until it does), and meanwhile another drain (up to MAX_DRAINS) takes what is left.
      Resumption r = std::move(ready.front());
      ready.pop_front();
      if (!ready.empty()) head_since.store(ready.front().since, std::memory_order_relaxed);
      ready_count.store(ready.size(), std::memory_order_release);
      const bool help = !ready.empty() && !drain_posted && drains < MAX_DRAINS;
      if (help) drain_posted = true;
      l.unlock();
      if (help) post_drain();
      try {
        r.handler->resume(r.ec, *ex);
      } catch (...) {
        // On to the executor's caller; what is left waits for the next drain.
        l.lock();
        leave_here();
        const bool post = !ready.empty() && !drain_posted && alive;
        if (post) drain_posted = true;
        l.unlock();
        if (post) post_drain();
        throw;
      }
      r = {};
      l.lock();
    }
    leave_here();
  }
};

WakeScope::WakeScope() noexcept { ++t_scope.depth; }

WakeScope::~WakeScope() {
  if (--t_scope.depth > 0) return;
  if (t_scope.items.empty()) return;
  // Handed over context by context, each in wake order. Taken out first: a context that is
  // gone destroys what it gets, and that may wake waits (and open scopes) again.
  std::vector<std::shared_ptr<ContextWaits>> contexts;
  std::vector<Resumption> items;
  contexts.swap(t_scope.contexts);
  items.swap(t_scope.items);
  const auto n = items.size();
  if (std::all_of(contexts.begin(), contexts.end(), [&](const auto& c) { return c == contexts.front(); })) {
    contexts.front()->schedule(items.data(), items.data() + n);
  } else {
    boost::container::small_vector<Resumption, 8> group;
    for (std::size_t i = 0; i < n; ++i) {
      if (!contexts[i]) continue;
      auto ctx = std::move(contexts[i]);
      group.push_back(std::move(items[i]));
      for (std::size_t k = i + 1; k < n; ++k)
        if (contexts[k] == ctx) {
          group.push_back(std::move(items[k]));
          contexts[k].reset();
        }
      ctx->schedule(group.data(), group.data() + group.size());
      group.clear();
    }
  }
  // The storage goes back to the thread for its next scope.
  contexts.clear();
  items.clear();
  if (t_scope.items.empty() && t_scope.items.capacity() < items.capacity()) {
    t_scope.items.swap(items);
    t_scope.contexts.swap(contexts);
  }
}

void deliver(std::shared_ptr<ContextWaits> ctx, std::unique_ptr<ParkedHandler> h, boost::system::error_code ec) {
  if (t_scope.depth > 0) {
    t_scope.contexts.push_back(std::move(ctx));
    t_scope.items.push_back(Resumption{std::move(h), ec});
    return;
  }
  Resumption one{std::move(h), ec};
  ctx->schedule(&one, &one + 1);
}

void set_spin(ContextWaits& ctx, std::chrono::nanoseconds spin) { ctx.spin_ns.store(spin.count()); }

void set_drain_executor(ContextWaits& ctx, boost::asio::any_io_executor ex) {
  std::lock_guard l(ctx.m);
  ctx.ex.emplace(std::move(ex));
}

WaiterList::List& WaiterList::spare() noexcept {
  thread_local List list;
  return list;
}

void WaiterList::wake_all() noexcept {
  List l;
  l.swap(list_);
  WakeScope batch;
  for (auto& w : l) w->wake();
  // Let go before the batch is handed over: releasing them later would meet the woken tasks
  // on the waiters' cache lines.
  l.clear();
  if (l.capacity() > spare().capacity()) l.swap(spare());
}

void ResumeWaiter::unregister(Selectable& s, const Waiter* w) { s.unregister(w); }

ResumeWaiter::~ResumeWaiter() {
  const std::uintptr_t s = state_.load(std::memory_order_acquire);
  if (s != EMPTY && !ended(s)) delete reinterpret_cast<ParkedHandler*>(s);
}

void ResumeWaiter::fire(bool cancelled) noexcept {
  std::uintptr_t s = state_.load(std::memory_order_acquire);
  do {
    if (ended(s)) return;
  } while (!state_.compare_exchange_weak(s, cancelled ? CANCELLED : FIRED, std::memory_order_acq_rel,
                                         std::memory_order_acquire));
  if (s == EMPTY) return;  // the wait has not parked yet: it finds itself fired
  std::unique_ptr<ParkedHandler> h(reinterpret_cast<ParkedHandler*>(s));
  deliver(parked_in_, std::move(h), cancelled ? boost::asio::error::operation_aborted : boost::system::error_code{});
}

bool ResumeWaiter::rearm() noexcept {
  if (!ended(state_.load(std::memory_order_acquire))) return false;
  state_.store(EMPTY, std::memory_order_relaxed);
  return true;
}

std::unique_ptr<ParkedHandler> ResumeWaiter::take_holder() {
  std::uintptr_t s = state_.load(std::memory_order_acquire);
  do {
    if (s == EMPTY || ended(s)) return nullptr;
  } while (!state_.compare_exchange_weak(s, EMPTY, std::memory_order_acq_rel, std::memory_order_acquire));
  return std::unique_ptr<ParkedHandler>(reinterpret_cast<ParkedHandler*>(s));
}

namespace {
class ContextWaitsService : public boost::asio::execution_context::service {
 public:
  static boost::asio::execution_context::id id;
  explicit ContextWaitsService(boost::asio::execution_context& ctx)
      : service(ctx), waits(std::make_shared<ContextWaits>()) {}
  void shutdown() override { waits->shutdown(); }
  std::shared_ptr<ContextWaits> waits;
};
boost::asio::execution_context::id ContextWaitsService::id;
}  // namespace

const std::shared_ptr<ContextWaits>& context_waits(boost::asio::execution_context& ctx) {
  // The last context this thread waited on, without the service registry's lock. A context
  // that is gone has shut its waits down first, so a new one at the same address misses.
  thread_local boost::asio::execution_context* last_ctx = nullptr;
  thread_local std::shared_ptr<ContextWaits> last;
  if (last_ctx == &ctx && last && last->alive.load(std::memory_order_acquire)) return last;
  last = boost::asio::use_service<ContextWaitsService>(ctx).waits;
  last_ctx = &ctx;
  return last;
}

void park(ContextWaits& ctx, const std::shared_ptr<ResumeWaiter>& w) {
  std::lock_guard l(ctx.parked_m);
  if (ctx.parked.size() >= ctx.prune_at) {
    // A waiter nobody holds any more is done with; one fired and not yet let go of goes with a
    // later pruning (shutdown finds nothing left to destroy in it).
    std::erase_if(ctx.parked, [](const std::weak_ptr<ResumeWaiter>& p) { return p.expired(); });
    ctx.prune_at = std::max<std::size_t>(64, ctx.parked.size() * 2);
  }
  ctx.parked.push_back(w);
}

std::shared_ptr<ResumeWaiter> make_waiter() { return std::allocate_shared<ResumeWaiter>(RecyclingAllocator<ResumeWaiter>{}); }

// Not a coroutine of its own: the initiation's frame is the only one a wait adds.
Task<void> ResumeWaiter::wait(Selectable* parked_on) {
  auto self = shared_from_this();
  auto init = [self, parked_on](auto handler) {
    // Once the holder is stored another thread may fire it and free the initiation's frame,
    // which holds this lambda: everything used after that lives on this stack.
    const std::shared_ptr<ResumeWaiter> me = self;
    using H = decltype(handler);
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      std::weak_ptr<ResumeWaiter> weak = me;
      slot.assign([weak](boost::asio::cancellation_type) {
        if (auto w = weak.lock()) w->fire(true);
      });
    }
    auto ex = boost::asio::get_associated_executor(handler);
    const std::shared_ptr<ContextWaits>& ctx = context_waits(boost::asio::query(ex, boost::asio::execution::context));
    std::unique_ptr<ParkedHandler> holder = std::make_unique<HolderImpl<H>>(std::move(handler), parked_on, me.get());
    // Before the handler is published: the fire that takes it reads the context.
    const bool new_here = me->parked_in_ != ctx;
    if (new_here) me->parked_in_ = ctx;
    std::uintptr_t s = EMPTY;
    const bool parked = me->state_.compare_exchange_strong(s, reinterpret_cast<std::uintptr_t>(holder.get()),
                                                           std::memory_order_acq_rel, std::memory_order_acquire);
    if (parked) (void)holder.release();
    if (new_here) park(*ctx, me);
    if (parked) return;
    deliver(ctx, std::move(holder), s == CANCELLED ? boost::asio::error::operation_aborted : boost::system::error_code{});
  };
  return boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(boost::system::error_code)>(
      std::move(init), boost::asio::use_awaitable);
}

}  // namespace detail

namespace {
std::size_t random_start(std::size_t n) {
  thread_local std::minstd_rand rng{std::random_device{}()};
  return n <= 1 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
}
}  // namespace

Task<std::size_t> select_any(SelectInputs inputs) {
  const std::size_t n = inputs.size();
  for (;;) {
    auto w = detail::make_waiter();
    detail::WaiterPtr wp = w;
    const std::size_t start = random_start(n);
    std::size_t registered = 0;
    std::optional<std::size_t> ready;
    for (std::size_t k = 0; k < n; ++k) {
      std::size_t i = (start + k) % n;
      if (inputs[i]->ready_or_register(wp)) {
        ready = i;
        break;
      }
      ++registered;
    }
    auto unregister_all = [&] {
      for (std::size_t k = 0; k < registered; ++k) inputs[(start + k) % n]->unregister(w.get());
    };
    if (ready) {
      unregister_all();
      co_return *ready;
    }
    try {
      co_await w->wait();
    } catch (...) {
      unregister_all();
      throw;
    }
    unregister_all();
  }
}

// select_any for one input, without its list. Woken by `s`, which wakes only once ready and
// lets go of the waiter first: nothing to check again or unregister.
Task<void> wait_ready(Selectable& s) {
  auto w = detail::make_waiter();
  if (s.ready_or_register(w)) co_return;
  co_await detail::wait_parked(s, w);
}

}  // namespace halvo::rt
