#pragma once
// Bounded broadcast channel. Every receiver sees every message sent after it subscribed, unless
// it falls more than `capacity` behind: then its next receive reports how many it missed and
// it resumes at the oldest message still held. A send with no receiver drops the message.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/circular_buffer.hpp>

#include "halvo/rt/wait.hpp"

namespace halvo::rt {

template <class T>
struct Recv {
  enum Kind { value, lagged, closed, empty };
  Kind kind;
  std::optional<T> item;    // with `value`
  std::uint64_t missed = 0;  // with `lagged`

  bool ok() const { return kind == value; }
};

template <class T>
class Broadcast {
  struct State : detail::ChannelState {
    // Its whole capacity from the start: a send in steady state allocates nothing.
    boost::circular_buffer<T> buf;
    std::uint64_t head = 0;  // sequence number of buf.front()
    std::size_t senders = 0;
    std::size_t receivers = 0;
    std::uint64_t tail() const { return head + buf.size(); }
  };

 public:
  class Receiver;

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

    // Number of receivers it reached (0: dropped).
    std::size_t send(T v) {
      detail::WaiterList woken;
      std::size_t reached = 0;
      {
        std::lock_guard l(s_->m);
        if (s_->receivers == 0) return 0;
        // A full buffer drops its oldest message to take the new one.
        if (s_->buf.full()) ++s_->head;
        s_->buf.push_back(std::move(v));
        woken = s_->waiters.take();
        reached = s_->receivers;
      }
      woken.wake_all();
      return reached;
    }
    // A new receiver that gets every message sent from now on.
    Receiver subscribe() const {
      std::uint64_t tail;
      {
        std::lock_guard l(s_->m);
        tail = s_->tail();
      }
      return Receiver(s_, tail);
    }
    std::size_t receiver_count() const {
      std::lock_guard l(s_->m);
      return s_->receivers;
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
    Receiver(std::shared_ptr<State> s, std::uint64_t next) : s_(std::move(s)), next_(next) { inc(); }
    // A copy continues from the same position.
    Receiver(const Receiver& o) : s_(o.s_), next_(o.next_) { inc(); }
    Receiver(Receiver&& o) noexcept : s_(std::move(o.s_)), next_(o.next_) {}
    Receiver& operator=(Receiver o) noexcept {
      std::swap(s_, o.s_);
      std::swap(next_, o.next_);
      return *this;
    }
    ~Receiver() override { dec(); }

    Recv<T> try_recv() {
      std::lock_guard l(s_->m);
      return take();
    }
    // Waits for the next message, a lag report or the end of the channel.
    Task<Recv<T>> recv() {
      for (;;) {
        std::shared_ptr<detail::ResumeWaiter> w;
        {
          std::lock_guard l(s_->m);
          auto r = take();
          if (r.kind != Recv<T>::empty) co_return r;
          w = waiter_.next();
          s_->waiters.add(w);
        }
        co_await detail::wait_parked(*this, w);
      }
    }
    bool ready_or_register(const detail::WaiterPtr& w) override {
      return s_->ready_or_add(w, [&] { return next_ < s_->tail() || s_->senders == 0; });
    }
    void unregister(const detail::Waiter* w) override { s_->remove(w); }

   private:
    Recv<T> take() {
      if (next_ < s_->head) {
        std::uint64_t missed = s_->head - next_;
        next_ = s_->head;
        return {Recv<T>::lagged, std::nullopt, missed};
      }
      if (next_ < s_->tail()) {
        T v = s_->buf[static_cast<std::size_t>(next_ - s_->head)];
        ++next_;
        return {Recv<T>::value, std::move(v), 0};
      }
      if (s_->senders == 0) return {Recv<T>::closed, std::nullopt, 0};
      return {Recv<T>::empty, std::nullopt, 0};
    }
    void inc() {
      if (s_) s_->count(s_->receivers, true);
    }
    void dec() {
      if (s_) s_->count(s_->receivers, false);
    }
    std::shared_ptr<State> s_;
    std::uint64_t next_ = 0;
    detail::ReusedWaiter waiter_;
  };

  static Sender channel(std::size_t capacity) {
    auto s = std::make_shared<State>();
    s->buf.set_capacity(capacity);
    return Sender(s);
  }
};

}  // namespace halvo::rt
