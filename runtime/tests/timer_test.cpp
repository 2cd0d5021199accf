/*
 * Tests of the runtime's timers, mostly on a virtual clock: sleeps, advancing time, Ticker,
 * timeout, and the blocking pool. Most cases build a VirtualTime before a manual Runtime and drive
 * it with block_on or advance, so a long sleep ends when the clock moves rather than after real
 * waiting. The threaded case instead waits on a std::promise that its spawned task fulfils.
 */
#include <gtest/gtest.h>

#include <future>

#include "halvo/rt/rt.hpp"
#include "halvo/rt/testing.hpp"

using namespace halvo::rt;
using namespace std::chrono_literals;

namespace {

TEST(VirtualClock, LongSleepTakesNoRealTime) {
  VirtualTime vt;
  Runtime rt(Runtime::manual());
  auto real_start = std::chrono::steady_clock::now();
  auto start = mono_now();
  auto sys = system_now();
  rt.block_on(sleep(300s));
  EXPECT_EQ(mono_now() - start, 300s);
  EXPECT_EQ(system_now() - sys, 300s);
  EXPECT_LT(std::chrono::steady_clock::now() - real_start, 60s);
}

TEST(VirtualClock, AdvanceFiresTimersInOrderAndStopsAtTheTarget) {
  VirtualTime vt;
  Runtime rt(Runtime::manual());
  std::vector<int> fired;
  for (int s : {30, 10, 20, 40})
    rt.spawn([](int secs, std::vector<int>& out) -> Task<void> {
      co_await sleep(std::chrono::seconds(secs));
      out.push_back(secs);
    }(s, fired));
  // Spawned in the order 30, 10, 20, 40, the timers still fire by deadline: 25 s passes only the
  // 10 s and 20 s ones.
  rt.advance(25s);
  EXPECT_EQ(fired, (std::vector<int>{10, 20}));
  rt.advance(5s);
  EXPECT_EQ(fired, (std::vector<int>{10, 20, 30}));
  // The clock now stands at 39.999 s, one millisecond short of the 40 s timer, so it stays pending
  // until the next 1 ms.
  rt.advance(9999ms);
  EXPECT_EQ(fired.size(), 3u);
  rt.advance(1ms);
  EXPECT_EQ(fired.size(), 4u);
}

TEST(Ticker, FirstTickAtOnceThenBurstAfterAStall) {
  VirtualTime vt;
  Runtime rt(Runtime::manual());
  auto t0 = mono_now();
  Ticker tk(100ms);
  // The first tick completes at once, at t0, without moving the clock.
  EXPECT_EQ(rt.block_on(tk.tick()), t0);
  EXPECT_EQ(mono_now(), t0);
  // Stall for 350 ms: the three missed ticks complete at once, on their schedule slots.
  VirtualTime::advance_clock(350ms);
  for (int k = 1; k <= 3; ++k) {
    auto at = rt.block_on(tk.tick());
    EXPECT_EQ(at, t0 + k * 100ms);
    EXPECT_EQ(mono_now(), t0 + 350ms);
  }
  // Caught up: the next one waits for its slot.
  EXPECT_EQ(rt.block_on(tk.tick()), t0 + 400ms);
  EXPECT_EQ(mono_now(), t0 + 400ms);
}

TEST(Timeout, RacesCompletion) {
  VirtualTime vt;
  Runtime rt(Runtime::manual());
  struct Case {
    std::chrono::milliseconds work, limit;
    bool completes;
  };
  // Work shorter than the limit completes, longer times out, and zero work still beats a 1 ms
  // limit.
  for (auto c : std::vector<Case>{{1000ms, 5000ms, true}, {5000ms, 1000ms, false}, {0ms, 1ms, true}}) {
    auto r = rt.block_on(timeout(c.limit, [](std::chrono::milliseconds w) -> Task<int> {
      co_await sleep(w);
      co_return 42;
    }(c.work)));
    EXPECT_EQ(r.has_value(), c.completes) << c.work.count() << " vs " << c.limit.count();
    if (r) {

      EXPECT_EQ(*r, 42);

    }
  }
}

TEST(Timeout, CancelsAChannelWaitCleanly) {
  VirtualTime vt;
  Runtime rt(Runtime::manual());
  auto [tx, rx] = Watch<int>::channel(0);
  // Nothing is sent, so the wait ends only when the 10 s limit passes.
  auto got = rt.block_on(timeout(10s, rx.changed()));
  EXPECT_FALSE(got.has_value());
  // The abandoned wait left nothing behind: a later publish reaches a new wait.
  tx.send(1);
  auto again = rt.block_on(timeout(10s, rx.changed()));
  ASSERT_TRUE(again.has_value());
  // A change seen on an open channel yields true; false would mean the sender closed.
  EXPECT_TRUE(*again);
}

TEST(Runtime, BlockingPoolAndThreadedMode) {
  Runtime rt(Runtime::Options{Runtime::Mode::threaded, 2, 2});
  rt.start();
  std::promise<int> p;
  rt.spawn([](std::promise<int>& pr) -> Task<void> {
    int v = co_await spawn_blocking([] { return 21 * 2; });
    co_await sleep(5ms);
    pr.set_value(v);
  }(p));
  EXPECT_EQ(p.get_future().get(), 42);
  rt.stop();
}

TEST(Runtime, ExceptionFromBlockingJobReachesTheAwaiter) {
  VirtualTime vt;
  Runtime rt(Runtime::manual());
  // The job's exception is rethrown from block_on to the caller.
  EXPECT_THROW(rt.block_on(spawn_blocking([]() -> int { throw std::runtime_error("boom"); })), std::runtime_error);
}

}  // namespace
