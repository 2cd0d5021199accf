#include <gtest/gtest.h>

#include "halvo/rt/rt.hpp"
#include "halvo/rt/testing.hpp"

using namespace halvo::rt;
using namespace std::chrono_literals;

namespace {
// Set when the coroutine holding it is destroyed.
struct Flag {
  bool* destroyed;
  ~Flag() { *destroyed = true; }
};
}  // namespace

// Channels and timers outlive a runtime whose tasks still wait on them: the waiting tasks go
// with the runtime, and a later send or timer never resumes into the dead context.
TEST(Teardown, WaitsParkedOnChannelsAndTimersGoWithTheRuntime) {
  VirtualTime vt;
  auto [tx, rx] = Watch<int>::channel(0);
  auto btx = Broadcast<int>::channel(4);
  bool on_watch = false, on_timer = false, on_select = false, on_broadcast = false;
  {
    Runtime rt(Runtime::manual());
    rt.spawn([](Watch<int>::Receiver r, bool* d) -> Task<void> {
      Flag f{d};
      co_await r.changed();
      ADD_FAILURE() << "resumed after the runtime was gone";
    }(rx, &on_watch));
    rt.spawn([](bool* d) -> Task<void> {
      Flag f{d};
      co_await sleep(10s);
      ADD_FAILURE() << "resumed after the runtime was gone";
    }(&on_timer));
    rt.spawn([](Watch<int>::Receiver r, bool* d) -> Task<void> {
      Flag f{d};
      Deadline later(mono_now() + 5s);
      co_await select(r, later);
      ADD_FAILURE() << "resumed after the runtime was gone";
    }(rx, &on_select));
    rt.spawn([](Broadcast<int>::Receiver r, bool* d) -> Task<void> {
      Flag f{d};
      co_await r.recv();
      ADD_FAILURE() << "resumed after the runtime was gone";
    }(btx.subscribe(), &on_broadcast));
    rt.run_until_idle();
    EXPECT_FALSE(on_watch || on_timer || on_select || on_broadcast);
  }
  EXPECT_TRUE(on_watch && on_timer && on_select && on_broadcast);
  tx.send(1);
  btx.send(1);
  VirtualTime::advance_clock(20s);
}
