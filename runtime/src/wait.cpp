#include "halvo/rt/wait.hpp"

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

bool ResumeWaiter::fired() const {
  std::lock_guard l(m_);
  return fired_;
}

Task<void> ResumeWaiter::wait() {
  auto self = shared_from_this();
  auto init = [self](auto handler) {
    using H = decltype(handler);
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      std::weak_ptr<ResumeWaiter> weak = self;
      slot.assign([weak](boost::asio::cancellation_type) {
        if (auto w = weak.lock()) w->fire(boost::asio::error::operation_aborted);
      });
    }
    std::unique_ptr<Holder> holder = std::make_unique<HolderImpl<H>>(std::move(handler));
    boost::system::error_code ec;
    {
      std::lock_guard l(self->m_);
      if (!self->fired_) {
        self->holder_ = std::move(holder);
        return;
      }
      ec = self->ec_;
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
