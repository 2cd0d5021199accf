/*
 * Drives a manual Runtime on VirtualTime. A 100ms Ticker sends 1 to 5 through a Watch within one
 * simulated second, and the receiver sees each of them. block_on then checks timeout and
 * spawn_blocking.
 */
#include <gtest/gtest.h>

#include "halvo/rt/rt.hpp"
#include "halvo/rt/testing.hpp"

using namespace halvo::rt;
using namespace std::chrono_literals;

TEST(Smoke, WatchTickerTimeout) {
  VirtualTime vt;
  Runtime rt(Runtime::manual());
  auto [tx, rx] = Watch<int>::channel(0);
  std::vector<int> seen;
  rt.spawn([](Watch<int>::Receiver r, std::vector<int>& out) -> Task<void> {
    while (co_await r.changed()) out.push_back(r.borrow());
  }(rx, seen));
  rt.spawn([](Watch<int>::Sender& t) -> Task<void> {
    Ticker tk(100ms);
    for (int i = 1; i <= 5; ++i) {
      co_await tk.tick();
      t.send(i);
    }
  }(tx));
  rt.advance(1s);
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3, 4, 5}));
  // timeout returns false when the inner sleep of 10s outlasts the 5s limit, and true when the
  // sleep of 1s ends first.
  bool r = rt.block_on(timeout(5s, sleep(10s)));
  EXPECT_FALSE(r);
  bool r2 = rt.block_on(timeout(5s, sleep(1s)));
  EXPECT_TRUE(r2);
  int v = rt.block_on(spawn_blocking([] { return 7; }));
  EXPECT_EQ(v, 7);
}
