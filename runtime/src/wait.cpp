#include "halvo/rt/wait.hpp"

#include <algorithm>
#include <deque>
#include <random>

#include <boost/asio/this_coro.hpp>

namespace halvo::rt {
namespace detail {

namespace {
struct Resumption {
  std::unique_ptr<ParkedHandler> handler;
  boost::system::error_code ec;
};
// Resumptions of this thread's open WakeScope, in wake order.
struct ScopeState {
  int depth = 0;
  std::vector<std::pair<std::shared_ptr<ContextWaits>, Resumption>> items;
};
thread_local ScopeState t_scope;

void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}
}  // namespace

struct ContextWaits : std::enable_shared_from_this<ContextWaits> {
  // Drains running at once: more threads on one publish's waiters mostly meet on its locks.
  static constexpr std::size_t kMaxDrains = 3;
  std::mutex m;
  std::atomic<bool> alive{true};
  // Apart from `m`: every wait parks here, while drains and wakes take `m`.
  std::mutex parked_m;
  std::vector<std::weak_ptr<ResumeWaiter>> parked;
  std::size_t prune_at = 64;
  // Due resumptions; a drain on the context's executor runs them in order.
  std::deque<Resumption> ready;
  std::atomic<std::size_t> ready_count{0};
  bool drain_posted = false;  // posted and not yet started
  std::size_t draining = 0;   // drains running resumptions
  bool spinning = false;      // a drain watches for more before it ends
  std::atomic<std::int64_t> spin_ns{0};
  // The context's plain executor, where drains run; without it every resumption is posted on
  // its own.
  std::optional<boost::asio::any_io_executor> ex;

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

  // Queues `items` (in order); posts a drain unless one is going to take them.
  template <class Items>
  void schedule(Items&& items) {
    Items dead;
    bool post = false;
    {
      std::lock_guard l(m);
      if (!alive) {
        dead = std::move(items);
      } else if (ex) {
        for (auto& r : items) ready.push_back(std::move(r));
        ready_count.store(ready.size(), std::memory_order_release);
        if (!drain_posted && !spinning && draining == 0) post = drain_posted = true;
      } else {
        for (auto& r : items) r.handler->post(r.ec);
      }
    }
    if (post) post_drain();
  }

  void post_drain() {
    boost::asio::post(*ex, [self = shared_from_this()] { self->drain(); });
  }

  void drain() {
    std::unique_lock l(m);
    drain_posted = false;
    for (;;) {
      if (ready.empty()) {
        const auto spin = std::chrono::nanoseconds(spin_ns.load(std::memory_order_relaxed));
        if (spinning || spin.count() == 0 || !alive) return;
        spinning = true;
        l.unlock();
        const auto until = std::chrono::steady_clock::now() + spin;
        while (ready_count.load(std::memory_order_acquire) == 0 && std::chrono::steady_clock::now() < until)
          cpu_relax();
        l.lock();
        spinning = false;
        if (ready.empty()) return;
        continue;
      }
      // One at a time: a resumed task may run on for long (one that never needs to wait runs
      // until it does), and while it holds this thread another drain (up to kMaxDrains) takes
      // what is left.
      Resumption r = std::move(ready.front());
      ready.pop_front();
      ready_count.store(ready.size(), std::memory_order_release);
      const bool help = !ready.empty() && !drain_posted && draining + 1 < kMaxDrains;
      if (help) drain_posted = true;
      ++draining;
      l.unlock();
      if (help) post_drain();
      try {
        r.handler->resume(r.ec, *ex);
      } catch (...) {
        // On to the executor's caller; what is left waits for the next drain.
        l.lock();
        --draining;
        const bool post = !ready.empty() && !drain_posted && alive;
        if (post) drain_posted = true;
        l.unlock();
        if (post) post_drain();
        throw;
      }
      r = {};
      l.lock();
      --draining;
    }
  }
};

WakeScope::WakeScope() noexcept { ++t_scope.depth; }

WakeScope::~WakeScope() {
  if (--t_scope.depth > 0) return;
  // Handed over context by context, each in wake order. Taken out first: a context that is
  // gone destroys what it gets, and that may wake waits (and open scopes) again.
  auto items = std::move(t_scope.items);
  t_scope.items.clear();
  std::vector<Resumption> group;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (!items[i].first) continue;
    auto ctx = std::move(items[i].first);
    group.push_back(std::move(items[i].second));
    for (std::size_t k = i + 1; k < items.size(); ++k)
      if (items[k].first == ctx) {
        group.push_back(std::move(items[k].second));
        items[k].first.reset();
      }
    ctx->schedule(std::move(group));
    group.clear();
  }
}

void deliver(const std::shared_ptr<ContextWaits>& ctx, std::unique_ptr<ParkedHandler> h, boost::system::error_code ec) {
  if (t_scope.depth > 0) {
    t_scope.items.emplace_back(ctx, Resumption{std::move(h), ec});
    return;
  }
  std::vector<Resumption> one;
  one.push_back(Resumption{std::move(h), ec});
  ctx->schedule(std::move(one));
}

void set_spin(ContextWaits& ctx, std::chrono::nanoseconds spin) { ctx.spin_ns.store(spin.count()); }

void set_drain_executor(ContextWaits& ctx, boost::asio::any_io_executor ex) {
  std::lock_guard l(ctx.m);
  ctx.ex.emplace(std::move(ex));
}

void ResumeWaiter::fire(boost::system::error_code ec) noexcept {
  std::unique_ptr<ParkedHandler> h;
  std::shared_ptr<ContextWaits> ctx;
  {
    std::lock_guard l(m_);
    if (fired_) return;
    fired_ = true;
    ec_ = ec;
    h = std::move(holder_);
    ctx = std::move(ctx_);
  }
  if (h) deliver(ctx, std::move(h), ec);
}

std::unique_ptr<ParkedHandler> ResumeWaiter::take_holder() {
  std::lock_guard l(m_);
  ctx_.reset();
  return std::move(holder_);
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

std::shared_ptr<ContextWaits> context_waits(boost::asio::execution_context& ctx) {
  // The last context this thread waited on, without the service registry's lock. A context
  // that is gone has shut its waits down first, so a new one at the same address misses.
  thread_local boost::asio::execution_context* last_ctx = nullptr;
  thread_local std::shared_ptr<ContextWaits> last;
  if (last_ctx == &ctx && last && last->alive.load(std::memory_order_acquire)) return last;
  auto w = boost::asio::use_service<ContextWaitsService>(ctx).waits;
  last_ctx = &ctx;
  last = w;
  return w;
}

void park(ContextWaits& ctx, const std::shared_ptr<ResumeWaiter>& w) {
  std::lock_guard l(ctx.parked_m);
  if (ctx.parked.size() >= ctx.prune_at) {
    std::erase_if(ctx.parked, [](const std::weak_ptr<ResumeWaiter>& p) {
      auto s = p.lock();
      return !s || s->fired();
    });
    ctx.prune_at = std::max<std::size_t>(64, ctx.parked.size() * 2);
  }
  ctx.parked.push_back(w);
}

bool ResumeWaiter::fired() const {
  std::lock_guard l(m_);
  return fired_;
}

Task<void> ResumeWaiter::wait() {
  auto self = shared_from_this();
  auto init = [self](auto handler) {
    // Once the holder is stored another thread may fire it and free this coroutine frame,
    // which holds this lambda: everything used after that lives on this stack.
    const std::shared_ptr<ResumeWaiter> me = self;
    using H = decltype(handler);
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      std::weak_ptr<ResumeWaiter> weak = me;
      slot.assign([weak](boost::asio::cancellation_type) {
        if (auto w = weak.lock()) w->fire(boost::asio::error::operation_aborted);
      });
    }
    auto ex = boost::asio::get_associated_executor(handler);
    auto ctx = context_waits(boost::asio::query(ex, boost::asio::execution::context));
    std::unique_ptr<ParkedHandler> holder = std::make_unique<HolderImpl<H>>(std::move(handler));
    boost::system::error_code ec;
    bool parked = false;
    {
      std::lock_guard l(me->m_);
      if (!me->fired_) {
        me->holder_ = std::move(holder);
        me->ctx_ = ctx;
        parked = true;
      } else {
        ec = me->ec_;
      }
    }
    if (parked) {
      park(*ctx, me);  // after the waiter's lock: park takes the context's lock
      return;
    }
    deliver(ctx, std::move(holder), ec);
  };
  co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(boost::system::error_code)>(
      std::move(init), boost::asio::use_awaitable);
}

}  // namespace detail

namespace {
std::size_t random_start(std::size_t n) {
  thread_local std::minstd_rand rng{std::random_device{}()};
  return n <= 1 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
}
}  // namespace

Task<std::size_t> select_any(std::vector<Selectable*> inputs) {
  const std::size_t n = inputs.size();
  for (;;) {
    auto w = std::make_shared<detail::ResumeWaiter>();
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

// select_any for one input, without its list.
Task<void> wait_ready(Selectable& s) {
  for (;;) {
    auto w = std::make_shared<detail::ResumeWaiter>();
    const detail::WaiterPtr wp = w;
    if (s.ready_or_register(wp)) co_return;
    try {
      co_await w->wait();
    } catch (...) {
      s.unregister(w.get());
      throw;
    }
    s.unregister(w.get());
  }
}

}  // namespace halvo::rt
