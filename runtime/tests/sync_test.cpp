/*
 * Checks the fairness and cancellation of AsyncMutex and AsyncRwLock on a manual Runtime with
 * VirtualTime. A guard taken through block_on makes the spawned tasks queue. Releasing the guard
 * and advancing the clock then lets each task take the lock, log its name and hold the lock over a
 * 1ms sleep.
 */
#include <gtest/gtest.h>

#include "halvo/rt/rt.hpp"
#include "halvo/rt/testing.hpp"

using namespace halvo::rt;
using namespace std::chrono_literals;

namespace {

TEST(AsyncMutex, WaitersAreServedInArrivalOrder) {
  VirtualTime vt;
  Runtime rt(Runtime::manual());
  AsyncMutex m;
  std::vector<int> order;
  // The held guard makes all eight tasks queue, so the order of the log can only come from the
  // queue.
  auto holder = rt.block_on(m.lock());
  for (int i = 0; i < 8; ++i)
    rt.spawn([](AsyncMutex& mx, std::vector<int>& out, int id) -> Task<void> {
      auto g = co_await mx.lock();
      out.push_back(id);
      co_await sleep(1ms);  // hold it across a suspension
    }(m, order, i));
  rt.run_until_idle();
  EXPECT_TRUE(order.empty());
  holder.unlock();
  rt.advance(1s);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_TRUE(m.try_lock());
}

TEST(AsyncMutex, CancelledWaiterLeavesTheQueue) {
  VirtualTime vt;
  Runtime rt(Runtime::manual());
  AsyncMutex m;
  auto holder = rt.block_on(m.lock());
  // timeout gives up on the queued lock after 5s. After the unlock, try_lock succeeds, which shows
  // that the cancelled waiter kept no place in the queue.
  bool got = rt.block_on(timeout(5s, [](AsyncMutex& mx) -> Task<void> { auto g = co_await mx.lock(); }(m)));
  EXPECT_FALSE(got);
  holder.unlock();
  EXPECT_TRUE(m.try_lock());
}

// A queued writer blocks readers that arrive after it, even while a reader holds the lock. The
// result is w1 alone, then r1 and r2 together, then w2.
TEST(AsyncRwLock, WriterIsNotOvertakenByLaterReaders) {
  VirtualTime vt;
  Runtime rt(Runtime::manual());
  AsyncRwLock l;
  std::vector<std::string> log;
  auto reader = rt.block_on(l.read());
  auto task = [](AsyncRwLock& lk, std::vector<std::string>& out, std::string name, bool write) -> Task<void> {
    if (write) {
      auto g = co_await lk.write();
      out.push_back(name);
      co_await sleep(1ms);
    } else {
      auto g = co_await lk.read();
      out.push_back(name);
      co_await sleep(1ms);
    }
  };
  rt.spawn(task(l, log, "w1", true));
  rt.spawn(task(l, log, "r1", false));
  rt.spawn(task(l, log, "r2", false));
  rt.spawn(task(l, log, "w2", true));
  rt.run_until_idle();
  EXPECT_TRUE(log.empty());  // r1 and r2 queue behind w1 although a reader holds the lock
  reader.unlock();
  rt.advance(1s);
  EXPECT_EQ(log, (std::vector<std::string>{"w1", "r1", "r2", "w2"}));
}

}  // namespace
