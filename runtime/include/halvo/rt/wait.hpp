#pragma once
// The one waiting mechanism every primitive of the runtime is built on.
//
// A primitive that can be waited on is a `Selectable`: it answers, under its own lock, whether
// it is ready, and if not it registers a waiter that it wakes on its next change. `select`
// waits on several at once and returns the index of a ready one, starting its check at a
// random input. Waits honour Asio per-operation cancellation, so they compose with
// `awaitable_operators` and `timeout`.
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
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
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/container/small_vector.hpp>
#include <boost/system/system_error.hpp>

namespace halvo::rt {

template <class T = void>
using Task = boost::asio::awaitable<T>;

class Selectable;

namespace detail {

// Blocks of the few sizes a wait allocates (its waiter, its parked completion), kept by each
// thread once freed and handed out again: a wait then costs no call to the allocator in steady
// state. A block freed on another thread joins that thread's blocks.
void* recycled_allocate(std::size_t n);
void recycled_deallocate(void* p, std::size_t n) noexcept;

template <class T>
struct RecyclingAllocator {
  using value_type = T;
  RecyclingAllocator() noexcept = default;
  template <class U>
  RecyclingAllocator(const RecyclingAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return static_cast<T*>(recycled_allocate(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept { recycled_deallocate(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const RecyclingAllocator<U>&) const noexcept {
    return true;
  }
};

struct Waiter {
  virtual ~Waiter() = default;
  virtual void wake() noexcept = 0;
};
using WaiterPtr = std::shared_ptr<Waiter>;

// Collects the resumptions of every wait woken on this thread while alive, and hands each
// context its share at once when the outermost scope ends: a publish to many waiters costs one
// wake-up per context, not one per waiter. Scopes nest.
class WakeScope {
 public:
  WakeScope() noexcept;
  ~WakeScope();
  WakeScope(const WakeScope&) = delete;
  WakeScope& operator=(const WakeScope&) = delete;
};

// Not thread-safe: the owning primitive's lock guards it.
class WaiterList {
 public:
  void add(WaiterPtr w) { list_.push_back(std::move(w)); }
  // The last one takes the leaving one's place: no shift of the whole list (many connections
  // leave a channel one after another, each from near its front). Wake order is not kept.
  void remove(const Waiter* w) {
    for (auto it = list_.begin(); it != list_.end(); ++it)
      if (it->get() == w) {
        if (&*it != &list_.back()) *it = std::move(list_.back());
        list_.pop_back();
        return;
      }
  }
  void wake_all() noexcept;
  bool empty() const { return list_.empty(); }
  // Takes every parked wait, to be woken after the owner's lock is released: a woken task
  // that runs at once on another thread then does not meet the lock still held. The taken
  // waits move to storage this thread's wakes keep, and the list keeps its own: in steady
  // state a publish allocates nothing, however many wait.
  WaiterList take() {
    WaiterList out;
    out.list_.swap(spare());
    out.list_.insert(out.list_.end(), std::make_move_iterator(list_.begin()), std::make_move_iterator(list_.end()));
    list_.clear();
    return out;
  }

 private:
  using List = std::vector<WaiterPtr>;
  // This thread's empty list with the largest storage a wake let go of.
  static List& spare() noexcept;
  List list_;
};

// A channel's lock. Held for a few hundred nanoseconds at most, so a thread that meets it
// taken spins a little before it sleeps: a publisher at full speed otherwise sends every
// reader through a futex sleep and wake-up for each read.
class ChannelMutex {
 public:
  ChannelMutex() noexcept {
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    pthread_mutexattr_settype(&a, PTHREAD_MUTEX_ADAPTIVE_NP);
    pthread_mutex_init(&m_, &a);
    pthread_mutexattr_destroy(&a);
  }
  ~ChannelMutex() { pthread_mutex_destroy(&m_); }
  ChannelMutex(const ChannelMutex&) = delete;
  ChannelMutex& operator=(const ChannelMutex&) = delete;
  void lock() noexcept { pthread_mutex_lock(&m_); }
  bool try_lock() noexcept { return pthread_mutex_trylock(&m_) == 0; }
  void unlock() noexcept { pthread_mutex_unlock(&m_); }

 private:
  pthread_mutex_t m_;
};

// What every channel's shared state has: its lock, the waits parked on it, and the helpers the
// sending and receiving handles share.
struct ChannelState {
  ChannelMutex m;
  WaiterList waiters;

  // Under the lock: true when `ready()`; otherwise parks `w` until the next wake.
  template <class Ready>
  bool ready_or_add(const WaiterPtr& w, Ready ready) {
    std::lock_guard l(m);
    if (ready()) return true;
    waiters.add(w);
    return false;
  }
  void remove(const Waiter* w) {
    std::lock_guard l(m);
    waiters.remove(w);
  }
  // Counts a handle in or out; when the last one of its kind leaves, `wake_at_zero` wakes every
  // wait so it can see the channel closed.
  void count(std::size_t& counter, bool in, bool wake_at_zero = false) {
    std::lock_guard l(m);
    if (in) ++counter;
    else if (--counter == 0 && wake_at_zero) waiters.wake_all();
  }
};

// The parked completion of one wait: resumes its coroutine on the coroutine's own executor.
struct ParkedHandler {
  virtual ~ParkedHandler() = default;
  static void* operator new(std::size_t n) { return recycled_allocate(n); }
  static void operator delete(void* p, std::size_t n) noexcept { recycled_deallocate(p, n); }
  // Runs the handler on its executor from a thread that runs `here`: at once when the handler's
  // executor is `here` (or a strand of it that is free).
  virtual void resume(boost::system::error_code ec, const boost::asio::any_io_executor& here) = 0;
  // Queues the handler on its executor.
  virtual void post(boost::system::error_code ec) = 0;
};

// Per execution context: whether it still runs, the waits parked on it, and the resumptions
// due on it. When the context shuts down (a Runtime is destroyed), every parked wait's
// coroutine is destroyed with it, so a channel or timer that outlives the runtime never
// resumes into a dead context.
struct ContextWaits;
// This thread's reference, kept until its next call: a wait takes no count of its own.
const std::shared_ptr<ContextWaits>& context_waits(boost::asio::execution_context& ctx);
// Hands a woken wait to its context (with the current WakeScope, at the scope's end).
void deliver(std::shared_ptr<ContextWaits> ctx, std::unique_ptr<ParkedHandler> h, boost::system::error_code ec);
// How long a worker that ran out of resumptions keeps watching for more before it sleeps (0:
// it sleeps at once). A threaded runtime sets it; a wake-up of a sleeping thread costs far more
// than a publish.
void set_spin(ContextWaits& ctx, std::chrono::nanoseconds spin);
// The context's own executor (not a strand), where the resumptions due on it run in batches.
void set_drain_executor(ContextWaits& ctx, boost::asio::any_io_executor ex);
class ResumeWaiter;
std::shared_ptr<ResumeWaiter> make_waiter();
void park(ContextWaits& ctx, const std::shared_ptr<ResumeWaiter>& w);

// A waiter that resumes one suspended coroutine.
class ResumeWaiter : public Waiter, public std::enable_shared_from_this<ResumeWaiter> {
 public:
  ResumeWaiter() = default;
  ResumeWaiter(const ResumeWaiter&) = delete;
  ResumeWaiter& operator=(const ResumeWaiter&) = delete;
  ~ResumeWaiter() override;
  void wake() noexcept override { fire(false); }
  // Ends the wait once: woken, or cancelled (it then resumes with operation_aborted).
  void fire(bool cancelled) noexcept;
  // Ready for another wait once the last one has ended (woken or cancelled, and resumed). Only
  // by the waiter's single owner, nothing else holding it.
  bool rearm() noexcept;
  // Suspends until woken (returns) or cancelled (throws operation_aborted). A cancelled wait
  // leaves `parked_on`'s list before its task resumes.
  Task<void> wait(Selectable* parked_on = nullptr);

 private:
  template <class H>
  struct HolderImpl : ParkedHandler {
    HolderImpl(H&& h, Selectable* parked_on, const Waiter* self)
        : h(std::move(h)), parked_on(parked_on), self(self) {}
    void resume(boost::system::error_code ec, const boost::asio::any_io_executor& here) override {
      auto ex = boost::asio::get_associated_executor(h);
      if (ex == here) completion(ec)();
      else boost::asio::dispatch(ex, completion(ec));
    }
    void post(boost::system::error_code ec) override {
      auto ex = boost::asio::get_associated_executor(h);
      boost::asio::post(ex, completion(ec));
    }
    // The slot is cleared on the coroutine's executor, where its cancellation is emitted.
    auto completion(boost::system::error_code ec) {
      return [hh = std::move(h), ec, on = parked_on, w = self]() mutable {
        auto slot = boost::asio::get_associated_cancellation_slot(hh);
        if (slot.is_connected()) slot.clear();
        if (ec && on) unregister(*on, w);
        std::move(hh)(ec);
      };
    }
    H h;
    Selectable* parked_on;
    const Waiter* self;
  };
  static void unregister(Selectable& s, const Waiter* w);
  friend struct ContextWaits;
  // Takes the parked handler away (context shut down); destroyed by the caller.
  std::unique_ptr<ParkedHandler> take_holder();

  // The wait's state in one word, so that parking, firing and re-arming take no lock: EMPTY,
  // FIRED or CANCELLED, or else the parked handler (a pointer it owns; never 1 or 2).
  static constexpr std::uintptr_t EMPTY = 0, FIRED = 1, CANCELLED = 2;
  static bool ended(std::uintptr_t s) noexcept { return s == FIRED || s == CANCELLED; }
  std::atomic<std::uintptr_t> state_{EMPTY};
  // The context whose parked list holds it: a waiter used again parks once per context, and its
  // waits take no count of the context's. Written by a wait before it parks its handler, read
  // by the one fire that takes the handler.
  std::shared_ptr<ContextWaits> parked_in_;
};

// A receiver's own waiter, used again for its next wait: that wait then allocates no waiter and
// parks with its context once. It is used again only when nothing else holds it (no channel
// lists it, no wake or cancellation of its last wait is under way) and that wait has ended;
// else a new one takes its place. Under the receiver's channel lock.
class ReusedWaiter {
 public:
  ReusedWaiter() = default;
  // A copy (or a moved-to receiver) makes its own.
  ReusedWaiter(const ReusedWaiter&) noexcept {}
  ReusedWaiter& operator=(const ReusedWaiter&) noexcept { return *this; }
  std::shared_ptr<ResumeWaiter> next() {
    if (!w_ || w_.use_count() != 1 || !w_->rearm()) w_ = make_waiter();
    return w_;
  }

 private:
  std::shared_ptr<ResumeWaiter> w_;
};

}  // namespace detail

class Selectable {
 public:
  virtual ~Selectable() = default;
  // Under the primitive's lock: true when ready now; otherwise registers `w` to be woken. A
  // primitive wakes its waiters only once it is ready, and lets go of them first: a woken wait
  // has nothing to check again or unregister.
  virtual bool ready_or_register(const detail::WaiterPtr& w) = 0;
  virtual void unregister(const detail::Waiter* w) = 0;
};

// A few inputs stay inline in the waiting task's frame.
using SelectInputs = boost::container::small_vector<Selectable*, 4>;

// Waits until one of `inputs` is ready and returns its index. The check starts at a random
// input, so inputs that are ready together are served fairly.
Task<std::size_t> select_any(SelectInputs inputs);

template <class... S>
Task<std::size_t> select(S&... inputs) {
  return select_any(SelectInputs{static_cast<Selectable*>(&inputs)...});
}

// Waits until `s` is ready.
Task<void> wait_ready(Selectable& s);

namespace detail {
// For a primitive that found itself not ready and parked `w` in the same hold of its lock (one
// lock where wait_ready and the read after it take two): waits until `w` is woken, and
// unregisters it from `s` when the wait is cancelled. Not a coroutine: the wait's own frame is
// the only one it adds.
inline Task<void> wait_parked(Selectable& s, const std::shared_ptr<ResumeWaiter>& w) { return w->wait(&s); }
}  // namespace detail

}  // namespace halvo::rt
