/*
 * Tests the runtime's channels (Watch, Broadcast, Oneshot and Queue) and select, each on a manual
 * Runtime under VirtualTime. Watch tests pin down version counting and the per-receiver seen mark.
 * Broadcast tests cover the bounded buffer and its lag reporting. Oneshot and Queue tests cover
 * the end-of-stream result once the sender side is gone. Waits go through block_on, and the select
 * tests check both fairness on ties and the deadline path.
 */
#include <gtest/gtest.h>

#include "halvo/rt/rt.hpp"
#include "halvo/rt/testing.hpp"

using namespace halvo::rt;
using namespace std::chrono_literals;

namespace {

// Member order matters: vt is built before and destroyed after rt, so the runtime only ever runs
// under virtual time.
struct Env {
  VirtualTime vt;
  Runtime rt{Runtime::manual()};
};

TEST(Watch, PublishesCoalesceAndEveryPublishCounts) {
  Env e;
  auto [tx, rx] = Watch<int>::channel(0);
  // Three publishes of which two are equal: the receiver wakes once and sees the newest.
  EXPECT_TRUE(tx.send(5));
  EXPECT_TRUE(tx.send(5));
  EXPECT_TRUE(tx.send(7));
  EXPECT_TRUE(rx.has_changed());
  // Returns at once because a change is already pending; afterwards has_changed is false, so one
  // wait covered all three publishes.
  EXPECT_TRUE(e.rt.block_on(rx.changed()));
  EXPECT_EQ(rx.borrow(), 7);
  EXPECT_FALSE(rx.has_changed());
  // An equal value still bumps the version.
  tx.send(7);
  EXPECT_TRUE(rx.has_changed());
}

// A copy takes its source's seen mark, not the current version: late is copied before rx marks, so
// it still reports the publish, while marked, copied after borrow_and_mark, does not.
TEST(Watch, CopiesInheritTheSeenMark) {
  Env e;
  auto [tx, rx] = Watch<int>::channel(1);
  auto fresh = rx;  // made before the publish: sees it as a change
  tx.send(2);
  auto late = rx;   // made after the publish, from an unmarked receiver: also a change
  EXPECT_TRUE(fresh.has_changed());
  EXPECT_TRUE(late.has_changed());
  rx.borrow_and_mark();
  auto marked = rx;
  EXPECT_FALSE(marked.has_changed());
  EXPECT_TRUE(late.has_changed());
}

TEST(Watch, SendWithoutReceiverDoesNotTakeEffect) {
  Env e;
  auto ch = Watch<int>::channel(1);
  auto tx = std::move(ch.first);
  { auto drop = std::move(ch.second); }
  // With no receiver left, send fails and the stored value stays 1; once subscribe creates a
  // receiver, send takes effect again.
  EXPECT_FALSE(tx.send(9));
  EXPECT_EQ(tx.borrow(), 1);
  auto rx = tx.subscribe();
  EXPECT_TRUE(tx.send(9));
  EXPECT_EQ(rx.borrow(), 9);
}

TEST(Watch, ChangedFailsOnceTheSenderIsGone) {
  Env e;
  auto ch = Watch<int>::channel(0);
  // rx is a copy, so the scope below can move out and drop the sender while a receiver still
  // exists.
  auto rx = ch.second;
  {
    auto tx = std::move(ch.first);
    tx.send(3);
  }
  // The unseen value is still delivered, then the channel reports closed.
  EXPECT_TRUE(e.rt.block_on(rx.changed()));
  EXPECT_EQ(rx.borrow(), 3);
  // Nothing is unseen and no sender remains, so the wait returns false instead of blocking.
  EXPECT_FALSE(e.rt.block_on(rx.changed()));
}

TEST(Watch, WaiterWakesOnPublishFromAnotherTask) {
  Env e;
  auto [tx, rx] = Watch<int>::channel(0);
  int got = -1;
  e.rt.spawn([](Watch<int>::Receiver r, int& out) -> Task<void> {
    if (co_await r.changed()) out = r.borrow_and_mark();
  }(rx, got));
  // The task is now parked on changed(); got still being -1 proves it waits until the publish
  // below.
  e.rt.run_until_idle();
  EXPECT_EQ(got, -1);
  tx.send(4);
  e.rt.run_until_idle();
  EXPECT_EQ(got, 4);
}

TEST(Broadcast, LaggedReceiverLearnsHowManyItMissedAndResumesAtOldest) {
  Env e;
  auto tx = Broadcast<int>::channel(4);
  auto rx = tx.subscribe();
  // Capacity 4 with ten sends keeps only 6 to 9; the receiver sits at 0, so the first try_recv
  // reports lagged with missed = 10 - 4 = 6 and moves it to the oldest kept value, 6.
  for (int i = 0; i < 10; ++i) tx.send(i);
  struct Step {
    Recv<int>::Kind kind;
    int value;
    std::uint64_t missed;
  };
  const std::vector<Step> expected = {
      {Recv<int>::lagged, 0, 6}, {Recv<int>::value, 6, 0}, {Recv<int>::value, 7, 0},
      {Recv<int>::value, 8, 0},  {Recv<int>::value, 9, 0}, {Recv<int>::empty, 0, 0},
  };
  for (const auto& s : expected) {
    auto r = rx.try_recv();
    ASSERT_EQ(r.kind, s.kind);
    if (s.kind == Recv<int>::value) {

      EXPECT_EQ(*r.item, s.value);

    }
    EXPECT_EQ(r.missed, s.missed);
  }
}

TEST(Broadcast, EveryReceiverSeesEveryMessageAndLateSubscribersOnlyNewOnes) {
  Env e;
  auto tx = Broadcast<std::string>::channel(8);
  // send returns how many receivers it reached: 0 here, 2 once a and b exist; b subscribed after
  // "one", so it starts at "two".
  EXPECT_EQ(tx.send("dropped"), 0u);  // nobody listens
  auto a = tx.subscribe();
  tx.send("one");
  auto b = tx.subscribe();
  EXPECT_EQ(tx.send("two"), 2u);
  EXPECT_EQ(*a.try_recv().item, "one");
  EXPECT_EQ(*a.try_recv().item, "two");
  EXPECT_EQ(*b.try_recv().item, "two");
  EXPECT_EQ(b.try_recv().kind, Recv<std::string>::empty);
}

TEST(Broadcast, ClosedAfterLastSenderOnceDrained) {
  Env e;
  // Default-constructed, then assigned inside the scope, so the receiver outlives the sender and
  // the queued 1 is still delivered before closed.
  Broadcast<int>::Receiver rx;
  {
    auto tx = Broadcast<int>::channel(4);
    rx = tx.subscribe();
    tx.send(1);
  }
  auto r1 = e.rt.block_on(rx.recv());
  EXPECT_EQ(r1.kind, Recv<int>::value);
  auto r2 = e.rt.block_on(rx.recv());
  EXPECT_EQ(r2.kind, Recv<int>::closed);
}

TEST(Oneshot, ValueOrSenderGone) {
  Env e;
  auto [tx, rx] = Oneshot<int>::channel();
  EXPECT_TRUE(tx.send(3));
  EXPECT_FALSE(tx.send(4));
  EXPECT_EQ(e.rt.block_on(rx.recv()), 3);
  auto ch = Oneshot<int>::channel();
  { auto gone = std::move(ch.first); }
  EXPECT_EQ(e.rt.block_on(ch.second.recv()), std::nullopt);
}

TEST(Queue, DeliversInOrderThenEnds) {
  Env e;
  auto [tx, rx] = Queue<int>::channel();
  tx.send(1);
  tx.send(2);
  // close stops further sends, but queued items still drain in order before nullopt.
  tx.close();
  EXPECT_FALSE(tx.send(3));
  EXPECT_EQ(e.rt.block_on(rx.recv()), 1);
  EXPECT_EQ(e.rt.block_on(rx.recv()), 2);
  EXPECT_EQ(e.rt.block_on(rx.recv()), std::nullopt);
}

TEST(Select, ReportsTheReadyInputAndServesBothFairly) {
  Env e;
  auto [atx, arx] = Watch<int>::channel(0);
  auto [btx, brx] = Watch<int>::channel(0);
  int first_a = 0, first_b = 0;
  for (int i = 0; i < 200; ++i) {
    atx.send(i);
    btx.send(i);
    auto idx = e.rt.block_on(select(arx, brx));
    (idx == 0 ? first_a : first_b)++;
    // Marking both inputs makes each round a fresh tie between two ready inputs.
    arx.borrow_and_mark();
    brx.borrow_and_mark();
  }
  // Random start: both inputs win some of the ties.
  EXPECT_GT(first_a, 20);
  EXPECT_GT(first_b, 20);
  // Only one ready: always that one.
  btx.send(1);
  EXPECT_EQ(e.rt.block_on(select(arx, brx)), 1u);
}

TEST(Select, WakesOnTheDeadlineWhenNothingElseComes) {
  Env e;
  auto [tx, rx] = Watch<int>::channel(0);
  auto start = mono_now();
  Deadline d(start + 10s);
  // select returns the index of the input that became ready, 1 for the Deadline; under virtual
  // time the clock ends exactly 10s later.
  auto idx = e.rt.block_on(select(rx, d));
  EXPECT_EQ(idx, 1u);
  EXPECT_EQ(mono_now() - start, 10s);
}

}  // namespace
