/*
 * A first-in first-out reader-writer lock core for coroutines. A request that can_grant refuses,
 * or that arrives while others wait, queues behind them, and release grants the queue in order.
 */
#include "halvo/rt/sync.hpp"

namespace halvo::rt::detail {

bool LockCore::try_acquire(bool exclusive) {
  std::lock_guard l(m_);
  // A non-empty queue blocks even a grantable request, so newcomers never pass queued ones.
  if (!queue_.empty() || !can_grant(exclusive)) return false;
  (exclusive ? (void)(writer_ = true) : (void)++readers_);
  return true;
}

Task<void> LockCore::acquire(bool exclusive) {
  std::shared_ptr<Entry> e;
  {
    std::lock_guard l(m_);
    if (queue_.empty() && can_grant(exclusive)) {
      (exclusive ? (void)(writer_ = true) : (void)++readers_);
      co_return;
    }
    e = std::make_shared<Entry>(Entry{exclusive, make_waiter()});
    queue_.push_back(e);
  }
  try {
    co_await e->waiter->wait();
  } catch (...) {
    std::unique_lock l(m_);
    // A grant can land while the wait is being cancelled; the lock is then held and must be
    // released. Otherwise the entry leaves the queue, and those behind it may now be grantable.
    if (e->granted) {
      // Granted while being cancelled: the lock is ours; hand it on.
      l.unlock();
      release(exclusive);
    } else {
      for (auto it = queue_.begin(); it != queue_.end(); ++it)
        if (*it == e) {
          queue_.erase(it);
          break;
        }
      grant_waiting();
    }
    throw;
  }
}

void LockCore::release(bool exclusive) {
  std::lock_guard l(m_);
  if (exclusive) writer_ = false;
  else --readers_;
  grant_waiting();
}

// Grants from the front while can_grant allows, stopping after any writer, so a run of readers is
// granted in one pass.
void LockCore::grant_waiting() {
  while (!queue_.empty() && can_grant(queue_.front()->exclusive)) {
    auto e = queue_.front();
    queue_.pop_front();
    (e->exclusive ? (void)(writer_ = true) : (void)++readers_);
    e->granted = true;
    e->waiter->wake();
    if (e->exclusive) break;
  }
}

}  // namespace halvo::rt::detail
