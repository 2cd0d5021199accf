#pragma once
// The one waiting mechanism every primitive of the runtime is built on.
//
// A primitive that can be waited on is a `Selectable`: it answers, under its own lock, whether
// it is ready, and if not it registers a waiter that it wakes on its next change. `select`
// waits on several at once and returns the index of a ready one, starting its check at a
// random input. Waits honour Asio per-operation cancellation, so they compose with
// `awaitable_operators` and `timeout`.
#include <atomic>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace halvo::rt {

template <class T = void>
using Task = boost::asio::awaitable<T>;

namespace detail {

struct Waiter {
  virtual ~Waiter() = default;
  virtual void wake() noexcept = 0;
};
using WaiterPtr = std::shared_ptr<Waiter>;

// Not thread-safe: the owning primitive's lock guards it.
class WaiterList {
 public:
  void add(WaiterPtr w) { list_.push_back(std::move(w)); }
  void remove(const Waiter* w) {
    for (auto it = list_.begin(); it != list_.end(); ++it)
      if (it->get() == w) {
        list_.erase(it);
        return;
      }
  }
  void wake_all() noexcept {
    auto l = std::move(list_);
    list_.clear();
    for (auto& w : l) w->wake();
  }
  bool empty() const { return list_.empty(); }

 private:
  std::vector<WaiterPtr> list_;
};

// A waiter that resumes one suspended coroutine.
class ResumeWaiter : public Waiter, public std::enable_shared_from_this<ResumeWaiter> {
 public:
  void wake() noexcept override { fire({}); }
  void fire(boost::system::error_code ec) noexcept;
  bool fired() const;
  // Suspends until woken (returns) or cancelled (throws operation_aborted).
  Task<void> wait();

 private:
  struct Holder {
    virtual ~Holder() = default;
    virtual void complete(boost::system::error_code ec) = 0;
  };
  template <class H>
  struct HolderImpl : Holder {
    explicit HolderImpl(H&& h) : h(std::move(h)) {}
    void complete(boost::system::error_code ec) override {
      auto slot = boost::asio::get_associated_cancellation_slot(h);
      auto ex = boost::asio::get_associated_executor(h);
      boost::asio::post(ex, [h = std::move(h), slot, ec]() mutable {
        if (slot.is_connected()) slot.clear();
        std::move(h)(ec);
      });
    }
    H h;
  };

  mutable std::mutex m_;
  bool fired_ = false;
  boost::system::error_code ec_;
  std::unique_ptr<Holder> holder_;
};

}  // namespace detail

class Selectable {
 public:
  virtual ~Selectable() = default;
  // Under the primitive's lock: true when ready now; otherwise registers `w` to be woken.
  virtual bool ready_or_register(const detail::WaiterPtr& w) = 0;
  virtual void unregister(const detail::Waiter* w) = 0;
};

// Waits until one of `inputs` is ready and returns its index. The check starts at a random
// input, so inputs that are ready together are served fairly.
Task<std::size_t> select_any(std::vector<Selectable*> inputs);

template <class... S>
Task<std::size_t> select(S&... inputs) {
  return select_any(std::vector<Selectable*>{static_cast<Selectable*>(&inputs)...});
}

// Waits until `s` is ready.
Task<void> wait_ready(Selectable& s);

}  // namespace halvo::rt
