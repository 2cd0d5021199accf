/*
 * Oneshot and Queue each keep one shared State, holding the base ChannelState's mutex and waiter
 * list, that both ends own through shared_ptr; `channel()` creates it and returns the pair.
 * Senders change the state under the mutex and wake every waiter. A receiver's `recv` parks in
 * `wait_ready` until its `ready_or_register` predicate holds, then calls `try_recv`. Dropping a
 * receiver sets a flag that makes later sends return false; Queue also counts its senders, so the
 * last one gone ends the stream.
 */
#pragma once
// One-shot and many-to-one queue channels.
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "halvo/rt/wait.hpp"

namespace halvo::rt {

// One value, once. The receiver gets nullopt when the sender is gone without sending.
template <class T>
class Oneshot {
  struct State : detail::ChannelState {
    std::optional<T> value;
    // Set both by `send` and by `finish`, so it means no value can still come; `ready_or_register`
    // uses it as readiness.
    bool sender_gone = false;
    bool receiver_gone = false;
  };

 public:
  class Sender {
   public:
    Sender() = default;
    explicit Sender(std::shared_ptr<State> s) : s_(std::move(s)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& o) noexcept {
      if (this != &o) {
        // The old state is finished first so that its receiver is woken and sees the sender gone
        // instead of waiting on a sender that no longer exists.
        finish();
        s_ = std::move(o.s_);
      }
      return *this;
    }
    ~Sender() { finish(); }
    // False when the receiver is gone (the value is dropped) or it was already sent.
    bool send(T v) {
      if (!s_) return false;
      std::lock_guard l(s_->m);
      // A first send sets `sender_gone`, so this check also makes every later send fail.
      if (s_->receiver_gone || s_->sender_gone) return false;
      s_->value = std::move(v);
      // Marking the sender gone here lets `recv` complete at once; the later `finish` repeats this
      // harmlessly.
      s_->sender_gone = true;
      s_->waiters.wake_all();
      return true;
    }
    bool is_closed() const {
      std::lock_guard l(s_->m);
      return s_->receiver_gone;
    }

   private:
    void finish() {
      if (!s_) return;
      std::lock_guard l(s_->m);
      s_->sender_gone = true;
      s_->waiters.wake_all();
    }
    std::shared_ptr<State> s_;
  };

  class Receiver : public Selectable {
   public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<State> s) : s_(std::move(s)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept = default;
    ~Receiver() override {
      if (!s_) return;
      std::lock_guard l(s_->m);
      s_->receiver_gone = true;
    }
    Task<std::optional<T>> recv() {
      // Resumes only once `sender_gone` is set; `try_recv` then yields the value, or nullopt if
      // the sender left without sending.
      co_await wait_ready(*this);
      co_return try_recv();
    }
    // The value if it was sent (taken), else nullopt.
    std::optional<T> try_recv() {
      std::lock_guard l(s_->m);
      // The exchange empties the slot, so a second call returns nullopt.
      return std::exchange(s_->value, std::nullopt);
    }
    bool ready_or_register(const detail::WaiterPtr& w) override {
      return s_->ready_or_add(w, [&] { return s_->sender_gone; });
    }
    void unregister(const detail::Waiter* w) override { s_->remove(w); }

   private:
    std::shared_ptr<State> s_;
  };

  static std::pair<Sender, Receiver> channel() {
    auto s = std::make_shared<State>();
    return {Sender(s), Receiver(s)};
  }
};

// Unbounded many-to-one queue. `recv` gives nullopt once every sender is gone (or `close` was
// called) and the queue is empty.
template <class T>
class Queue {
  struct State : detail::ChannelState {
    std::deque<T> items;
    std::size_t senders = 0;
    bool closed = false;
  };

 public:
  class Sender {
   public:
    Sender() = default;
    explicit Sender(std::shared_ptr<State> s) : s_(std::move(s)) { inc(); }
    Sender(const Sender& o) : s_(o.s_) { inc(); }
    Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
    Sender& operator=(Sender o) noexcept {
      std::swap(s_, o.s_);
      return *this;
    }
    ~Sender() { dec(); }
    bool send(T v) const {
      std::lock_guard l(s_->m);
      // `closed` is also set by the Receiver's destructor, so a send after the receiver is gone
      // drops the value and returns false.
      if (s_->closed) return false;
      s_->items.push_back(std::move(v));
      s_->waiters.wake_all();
      return true;
    }
    // Ends the stream for the receiver after what is queued.
    void close() const {
      std::lock_guard l(s_->m);
      s_->closed = true;
      s_->waiters.wake_all();
    }

   private:
    void inc() {
      if (s_) s_->count(s_->senders, true);
    }
    void dec() {
      if (s_) s_->count(s_->senders, false, true);
    }
    std::shared_ptr<State> s_;
  };

  class Receiver : public Selectable {
   public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<State> s) : s_(std::move(s)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept = default;
    ~Receiver() override {
      if (!s_) return;
      std::lock_guard l(s_->m);
      s_->closed = true;
    }
    Task<std::optional<T>> recv() {
      co_await wait_ready(*this);
      co_return try_recv();
    }
    std::optional<T> try_recv() {
      std::lock_guard l(s_->m);
      // Nullopt here means either nothing yet or the stream ended; `is_finished` tells the two
      // apart.
      if (s_->items.empty()) return std::nullopt;
      T v = std::move(s_->items.front());
      s_->items.pop_front();
      return v;
    }
    bool is_finished() const {
      std::lock_guard l(s_->m);
      return s_->items.empty() && (s_->closed || s_->senders == 0);
    }
    bool ready_or_register(const detail::WaiterPtr& w) override {
      // Closed or sender-less also counts as ready so that `recv` wakes and returns nullopt
      // instead of waiting.
      return s_->ready_or_add(w, [&] { return !s_->items.empty() || s_->closed || s_->senders == 0; });
    }
    void unregister(const detail::Waiter* w) override { s_->remove(w); }

   private:
    std::shared_ptr<State> s_;
  };

  static std::pair<Sender, Receiver> channel() {
    auto s = std::make_shared<State>();
    // `tx`'s constructor makes the sender count 1; the move constructor does not count again, and
    // the moved-from `tx` has no state, so its destructor leaves the count alone.
    Sender tx(s);
    return {std::move(tx), Receiver(s)};
  }
};

}  // namespace halvo::rt
