#pragma once
// Latest-value channel. Every send bumps the version, equal value or not; each receiver keeps a
// seen-mark that copies inherit; `changed()` returns when the version differs from the mark and
// fails (false) once the sender is gone; a send with no receiver does not take effect.
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "halvo/rt/wait.hpp"

namespace halvo::rt {

template <class T>
class Watch {
  struct State : detail::ChannelState {
    T value;
    std::uint64_t version = 0;
    bool closed = false;
    std::size_t receivers = 0;
    explicit State(T v) : value(std::move(v)) {}
  };

 public:
  class Receiver;

  class Sender {
   public:
    Sender() = default;
    explicit Sender(std::shared_ptr<State> s) : s_(std::move(s)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& o) noexcept {
      if (this != &o) {
        close();
        s_ = std::move(o.s_);
      }
      return *this;
    }
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    ~Sender() { close(); }

    // Replaces the value and wakes every receiver; false (and nothing changes) without receivers.
    bool send(T v) {
      detail::WaiterList woken;
      {
        std::lock_guard l(s_->m);
        if (s_->receivers == 0) return false;
        // The old value leaves with `v`, destroyed after the lock is released.
        std::swap(s_->value, v);
        ++s_->version;
        woken = s_->waiters.take();
      }
      woken.wake_all();
      return true;
    }
    // Changes the value in place and wakes every receiver (even without receivers).
    template <class F>
    void send_modify(F&& f) {
      detail::WaiterList woken;
      {
        std::lock_guard l(s_->m);
        f(s_->value);
        ++s_->version;
        woken = s_->waiters.take();
      }
      woken.wake_all();
    }
    T borrow() const {
      std::lock_guard l(s_->m);
      return s_->value;
    }
    // A new receiver that has seen the current value.
    Receiver subscribe() const {
      std::uint64_t v;
      {
        std::lock_guard l(s_->m);
        v = s_->version;
      }
      return Receiver(s_, v);
    }
    std::size_t receiver_count() const {
      std::lock_guard l(s_->m);
      return s_->receivers;
    }
    explicit operator bool() const { return static_cast<bool>(s_); }

   private:
    void close() {
      if (!s_) return;
      std::lock_guard l(s_->m);
      s_->closed = true;
      s_->waiters.wake_all();
    }
    std::shared_ptr<State> s_;
  };

  class Receiver : public Selectable {
   public:
    Receiver() = default;
    Receiver(std::shared_ptr<State> s, std::uint64_t seen) : s_(std::move(s)), seen_(seen) { inc(); }
    Receiver(const Receiver& o) : s_(o.s_), seen_(o.seen_) { inc(); }
    Receiver(Receiver&& o) noexcept : s_(std::move(o.s_)), seen_(o.seen_) {}
    Receiver& operator=(Receiver o) noexcept {
      std::swap(s_, o.s_);
      std::swap(seen_, o.seen_);
      return *this;
    }
    ~Receiver() override { dec(); }

    // The current value; the seen-mark stays.
    T borrow() const {
      std::lock_guard l(s_->m);
      return s_->value;
    }
    // The current value, marked seen.
    T borrow_and_mark() {
      std::lock_guard l(s_->m);
      seen_ = s_->version;
      return s_->value;
    }
    // Calls f(value, version) under the channel's lock and marks the value seen. The version
    // tells publishes apart, so readers can share work done once per publish.
    template <class F>
    decltype(auto) read_and_mark(F&& f) {
      std::lock_guard l(s_->m);
      seen_ = s_->version;
      return f(std::as_const(s_->value), s_->version);
    }
    // Version differs from the mark (also true after the sender is gone, when unseen).
    bool has_changed() const {
      std::lock_guard l(s_->m);
      return s_->version != seen_;
    }
    bool is_closed() const {
      std::lock_guard l(s_->m);
      return s_->closed;
    }
    // Waits for a change and marks it seen: true; false when the sender is gone and nothing
    // unseen remains.
    Task<bool> changed() {
      for (bool woken = false;; woken = true) {
        std::shared_ptr<detail::ResumeWaiter> w;
        {
          std::lock_guard l(s_->m);
          if (s_->version != seen_) {
            seen_ = s_->version;
            co_return true;
          }
          // Woken without a change: only the sender's end wakes so.
          if (s_->closed || woken) co_return false;
          w = waiter_.next();
          s_->waiters.add(w);
        }
        co_await detail::wait_parked(*this, w);
      }
    }
    // Ready: a change is waiting, or the sender is gone.
    bool ready_or_register(const detail::WaiterPtr& w) override {
      return s_->ready_or_add(w, [&] { return s_->version != seen_ || s_->closed; });
    }
    void unregister(const detail::Waiter* w) override { s_->remove(w); }
    explicit operator bool() const { return static_cast<bool>(s_); }

   private:
    void inc() {
      if (s_) s_->count(s_->receivers, true);
    }
    void dec() {
      if (s_) s_->count(s_->receivers, false);
    }
    std::shared_ptr<State> s_;
    std::uint64_t seen_ = 0;
    detail::ReusedWaiter waiter_;
  };

  // A new channel holding `initial`; the receiver has seen it.
  static std::pair<Sender, Receiver> channel(T initial) {
    auto s = std::make_shared<State>(std::move(initial));
    Receiver r(s, 0);
    return {Sender(s), std::move(r)};
  }
};

}  // namespace halvo::rt
