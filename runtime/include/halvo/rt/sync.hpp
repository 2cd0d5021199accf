/*
 * Both lock types wrap a shared LockCore and hand out move-only guards that undo their acquire
 * when they are unlocked or destroyed. `lock()`, `read()` and `write()` await `acquire` and only
 * then build a guard, so an existing guard always stands for a granted hold. `Locked` pairs an
 * AsyncMutex with the value it protects, so the value is reached only through a held guard.
 */
#pragma once
// Asynchronous locks: a FIFO mutex and a fair reader/writer lock. Waiters are served strictly in
// arrival order; a writer queued behind readers is not overtaken by later readers.
#include <deque>
#include <memory>
#include <mutex>

#include "halvo/rt/wait.hpp"

namespace halvo::rt {

namespace detail {
// Shared core of both locks: `readers` > 0 while shared holders exist, `writer` while exclusive.
class LockCore {
 public:
  Task<void> acquire(bool exclusive);
  bool try_acquire(bool exclusive);
  void release(bool exclusive);

 private:
  struct Entry {
    bool exclusive;
    std::shared_ptr<ResumeWaiter> waiter;
    bool granted = false;
  };
  // A writer needs no writer and no readers; a reader needs only no writer. With readers_ = 2 and
  // no writer, a reader may enter but a writer may not.
  bool can_grant(bool exclusive) const { return exclusive ? (!writer_ && readers_ == 0) : !writer_; }
  void grant_waiting();  // under m_
  std::mutex m_;
  std::size_t readers_ = 0;
  bool writer_ = false;
  std::deque<std::shared_ptr<Entry>> queue_;
};
}  // namespace detail

class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    // Releases whatever this guard held before taking over, so the old hold is not leaked.
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        unlock();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    ~Guard() { unlock(); }
    void unlock() {
      // Clearing m_ before the release makes a second unlock or the later destructor do nothing.
      if (m_) std::exchange(m_, nullptr)->core_.release(true);
    }
    explicit operator bool() const { return m_ != nullptr; }

   private:
    AsyncMutex* m_ = nullptr;
  };

  Task<Guard> lock() {
    co_await core_.acquire(true);
    co_return Guard(this);
  }
  // Returns an empty guard when the lock is taken; check it with operator bool.
  Guard try_lock() { return core_.try_acquire(true) ? Guard(this) : Guard(); }

 private:
  detail::LockCore core_;
};

class AsyncRwLock {
 public:
  template <bool Exclusive>
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncRwLock* l) : l_(l) {}
    Guard(Guard&& o) noexcept : l_(std::exchange(o.l_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        unlock();
        l_ = std::exchange(o.l_, nullptr);
      }
      return *this;
    }
    ~Guard() { unlock(); }
    void unlock() {
      // Exclusive is the same flag that write() or read() passed to acquire, so the matching count
      // is released.
      if (l_) std::exchange(l_, nullptr)->core_.release(Exclusive);
    }

   private:
    AsyncRwLock* l_ = nullptr;
  };
  using ReadGuard = Guard<false>;
  using WriteGuard = Guard<true>;

  Task<ReadGuard> read() {
    co_await core_.acquire(false);
    co_return ReadGuard(this);
  }
  Task<WriteGuard> write() {
    co_await core_.acquire(true);
    co_return WriteGuard(this);
  }

 private:
  detail::LockCore core_;
};

// A value behind an asynchronous FIFO lock.
template <class T>
class Locked {
 public:
  class Guard {
   public:
    Guard(AsyncMutex::Guard g, T* v) : g_(std::move(g)), v_(v) {}
    T& operator*() const { return *v_; }
    T* operator->() const { return v_; }
    void unlock() { g_.unlock(); }

   private:
    AsyncMutex::Guard g_;
    T* v_;
  };
  Locked() = default;
  explicit Locked(T v) : v_(std::move(v)) {}
  // The guard's pointer to v_ is only meant to be used while its AsyncMutex guard holds the lock.
  Task<Guard> lock() {
    auto g = co_await m_.lock();
    co_return Guard(std::move(g), &v_);
  }

 private:
  AsyncMutex m_;
  T v_;
};

}  // namespace halvo::rt
