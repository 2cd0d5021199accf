#include "halvo/rt/wait.hpp"

#include <algorithm>
#include <random>

#include <boost/asio/this_coro.hpp>

namespace halvo::rt {
namespace detail {

void ResumeWaiter::fire(boost::system::error_code ec) noexcept {
  std::unique_ptr<Holder> h;
  {
    std::lock_guard l(m_);
    if (fired_) return;
    fired_ = true;
    ec_ = ec;
    h = std::move(holder_);
  }
  if (h) h->complete(ec);
}

std::unique_ptr<ResumeWaiter::Holder> ResumeWaiter::take_holder() {
  std::lock_guard l(m_);
  return std::move(holder_);
}

struct ContextWaits {
  std::mutex m;
  bool alive = true;
  std::vector<std::weak_ptr<ResumeWaiter>> parked;
  std::size_t prune_at = 64;

  void shutdown() {
    std::vector<std::weak_ptr<ResumeWaiter>> waits;
    {
      std::lock_guard l(m);
      alive = false;
      waits.swap(parked);
    }
    // Outside the lock: destroying a coroutine may close channels, which wakes other waits.
    for (auto& weak : waits)
      if (auto w = weak.lock()) w->take_holder().reset();
  }
};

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
  return boost::asio::use_service<ContextWaitsService>(ctx).waits;
}

bool post_while_alive(ContextWaits& ctx, const boost::asio::any_io_executor& ex, std::function<void()> f) {
  std::lock_guard l(ctx.m);
  if (!ctx.alive) return false;
  boost::asio::post(ex, std::move(f));
  return true;
}

void park(ContextWaits& ctx, const std::shared_ptr<ResumeWaiter>& w) {
  std::lock_guard l(ctx.m);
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
    std::unique_ptr<Holder> holder = std::make_unique<HolderImpl<H>>(std::move(handler), ctx);
    boost::system::error_code ec;
    bool parked = false;
    {
      std::lock_guard l(me->m_);
      if (!me->fired_) {
        me->holder_ = std::move(holder);
        parked = true;
      } else {
        ec = me->ec_;
      }
    }
    if (parked) {
      park(*ctx, me);  // after the waiter's lock: park takes the context's lock
      return;
    }
    holder->complete(ec);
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

Task<void> wait_ready(Selectable& s) {
  std::vector<Selectable*> one{&s};
  co_await select_any(std::move(one));
}

}  // namespace halvo::rt
